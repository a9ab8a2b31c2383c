// A libobs host for tests: starts libobs (optionally with video, so that
// deferred source updates run), captures its log, and can load the built
// module the way OBS does.
#pragma once

#include <obs.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class ObsTestHost {
public:
	struct Options {
		bool video = false; // obs_reset_video with libobs-opengl; needs an X display
		bool audio = false;
	};

	ObsTestHost();
	explicit ObsTestHost(const Options &options);
	~ObsTestHost();
	ObsTestHost(const ObsTestHost &) = delete;
	ObsTestHost &operator=(const ObsTestHost &) = delete;

	bool started() const { return started_; }

	// Opens and initialises the built module. data_dir defaults to the
	// module's own data directory in the source tree.
	obs_module_t *LoadModule(const char *data_dir = NERLA_TEST_DATA_DIR);

	// libobs hands UI tasks to the host; here they wait until a test thread,
	// playing the host's UI thread, runs them with this. The destructor runs
	// what is left.
	static void RunUiTasks();

	// Ends libobs (what the destructor does), unloading the module, while
	// the captured log stays readable. Once only.
	void Shutdown();

	// Captured log lines, as formatted by blog.
	std::vector<std::string> Lines() const;
	// The captured lines as one text, each ended by a newline.
	std::string Log() const;
	size_t Count(const std::string &exact) const;
	size_t CountContaining(const std::string &part) const;
	void ClearLog();
	// Waits until pred holds over the captured lines, or the timeout passes.
	bool WaitForLine(const std::function<bool(const std::string &)> &pred,
			 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
	static void Handler(int level, const char *format, va_list args, void *param);
	static void UiTaskHandler(obs_task_t task, void *param, bool wait);

	bool started_ = false;
	bool video_failed_ = false;
	bool shut_down_ = false;
	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
	log_handler_t previous_handler_ = nullptr;
	void *previous_param_ = nullptr;
};

// Returns once every source destruction queued so far has run: libobs
// destroys released sources on a thread of its own, in order.
void WaitForDestroyQueue();

// Releases the caller's reference to each source and returns once each has
// been destroyed (its destroy callback returned); false after the timeout. A
// thread of the module may hold a source for a moment after the caller's
// release, and then its own release queues the destruction, later than a
// marker WaitForDestroyQueue would queue now.
bool ReleaseAndAwaitDestroyed(const std::vector<obs_source_t *> &sources,
			      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Polls cond every few milliseconds until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));
