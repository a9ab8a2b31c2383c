#include "watchdog.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

Watchdog::Watchdog(std::chrono::seconds limit, std::string note)
	: limit_(limit), last_kick_ns_(Now()), note_(std::move(note))
{
	thread_ = std::thread([this, stop = stop_.get_future()]() mutable { Run(std::move(stop)); });
}

// Set once, the promise ends the watch at its next look.
Watchdog::~Watchdog()
{
	stop_.set_value();
	thread_.join();
}

void Watchdog::SetNote(const std::string &note)
{
	std::lock_guard<std::mutex> lock(mutex_);
	note_ = note;
}

int64_t Watchdog::Now()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

void Watchdog::DumpAllStacks()
{
	// Where Yama restricts ptrace to descendants, the debugger (a child)
	// must be allowed to attach to its parent.
	prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
	// Into a file, not a pipe: the debugger stops every thread of this
	// process, the reader of a pipe too, and would block on a full pipe.
	char path[] = "/tmp/nerla-stacks-XXXXXX";
	const int fd = mkstemp(path);
	if (fd < 0) {
		std::fprintf(stderr, "could not create a file for the stacks\n");
		return;
	}
	close(fd);
	const std::string command = "gdb -p " + std::to_string(getpid()) +
				    " -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' > " + path +
				    " 2>&1 < /dev/null";
	std::fprintf(stderr, "=== stacks of every thread ===\n");
	if (std::system(command.c_str()) != 0)
		std::fprintf(stderr, "(gdb did not finish cleanly)\n");
	if (FILE *file = std::fopen(path, "r")) {
		char buffer[4096];
		size_t n;
		while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
			fwrite(buffer, 1, n, stderr);
		std::fclose(file);
	}
	std::remove(path);
	std::fprintf(stderr, "=== end of stacks ===\n");
	std::fflush(stderr);
}

void Watchdog::Run(std::future<void> stop)
{
	while (stop.wait_for(std::chrono::milliseconds(250)) == std::future_status::timeout) {
		const int64_t idle = Now() - last_kick_ns_.load();
		if (idle < std::chrono::duration_cast<std::chrono::nanoseconds>(limit_).count())
			continue;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			std::fprintf(stderr, "watchdog: no progress for %lld s, presumed deadlock (%s)\n",
				     static_cast<long long>(limit_.count()), note_.c_str());
		}
		std::fflush(stderr);
		DumpAllStacks();
		std::abort();
	}
}
