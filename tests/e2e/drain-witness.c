/* Preloaded into OBS Studio by the end-to-end tests. libobs's EGL/X11
 * present empties the X connection it shares with Qt and frees what it
 * finds (gl_x11_egl_device_present in OBS 29), so an event the graphics
 * thread reads first never reaches Qt: a click, a focus change. This
 * witness changes nothing; it writes each event that libobs takes, with the
 * wall-clock time, to the file named by NERLA_E2E_DRAIN_LOG, so that a test
 * can tell a click OBS itself lost from one the dialog ignored. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

typedef xcb_generic_event_t *(*poll_fn)(xcb_connection_t *);

static int from_libobs_opengl(const void *caller)
{
	Dl_info info;
	return dladdr(caller, &info) && info.dli_fname && strstr(info.dli_fname, "libobs-opengl");
}

static void note(const xcb_generic_event_t *event)
{
	static int fd = -2;
	if (fd == -2) {
		const char *path = getenv("NERLA_E2E_DRAIN_LOG");
		fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
	}
	if (fd < 0)
		return;
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	const unsigned type = event->response_type & 0x7f;
	/* A generic event names its extension and its own type (XInput 2:
	 * 4 press, 5 release, 6 motion, 7 enter, 8 leave, 9 focus in, 10 out). */
	const xcb_ge_generic_event_t *generic = (const xcb_ge_generic_event_t *)event;
	char line[96];
	const int length = type == XCB_GE_GENERIC
				   ? snprintf(line, sizeof(line), "%lld.%03ld ge %u %u\n", (long long)now.tv_sec,
					      now.tv_nsec / 1000000, generic->extension, generic->event_type)
				   : snprintf(line, sizeof(line), "%lld.%03ld core %u\n", (long long)now.tv_sec,
					      now.tv_nsec / 1000000, type);
	if (length > 0 && write(fd, line, (size_t)length) < 0)
		return;
}

xcb_generic_event_t *xcb_poll_for_event(xcb_connection_t *connection)
{
	static poll_fn real;
	if (!real)
		real = (poll_fn)dlsym(RTLD_NEXT, "xcb_poll_for_event");
	xcb_generic_event_t *event = real(connection);
	if (event && from_libobs_opengl(__builtin_return_address(0)))
		note(event);
	return event;
}
