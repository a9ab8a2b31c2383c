#include "obs-test-host.h"

#include <util/base.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <thread>
#include <utility>

namespace {
std::mutex ui_mutex;
std::deque<std::pair<obs_task_t, void *>> ui_tasks;
} // namespace

ObsTestHost::ObsTestHost() : ObsTestHost(Options{}) {}

ObsTestHost::ObsTestHost(const Options &options)
{
	base_get_log_handler(&previous_handler_, &previous_param_);
	base_set_log_handler(&ObsTestHost::Handler, this);
	// Under a full test run the shared X server now and then refuses a new
	// connection ("Unable to open X display"); a failed start has shut
	// libobs down again, so it is tried again after a pause.
	for (int attempt = 0; attempt < 10 && !started_; attempt++) {
		if (attempt)
			std::this_thread::sleep_for(std::chrono::milliseconds(500));
		started_ = obs_startup("en-US", nullptr, nullptr);
	}
	if (!started_)
		return;
	obs_set_ui_task_handler(&ObsTestHost::UiTaskHandler);

	if (options.video) {
		obs_video_info ovi = {};
		ovi.graphics_module = "libobs-opengl";
		ovi.fps_num = 30;
		ovi.fps_den = 1;
		ovi.base_width = 640;
		ovi.base_height = 360;
		ovi.output_width = 640;
		ovi.output_height = 360;
		ovi.output_format = VIDEO_FORMAT_NV12;
		ovi.adapter = 0;
		ovi.gpu_conversion = true;
		ovi.colorspace = VIDEO_CS_709;
		ovi.range = VIDEO_RANGE_PARTIAL;
		ovi.scale_type = OBS_SCALE_BICUBIC;
		if (obs_reset_video(&ovi) != OBS_VIDEO_SUCCESS) {
			started_ = false;
			video_failed_ = true;
		}
	}
	if (options.audio) {
		obs_audio_info oai = {};
		oai.samples_per_sec = 48000;
		oai.speakers = SPEAKERS_STEREO;
		obs_reset_audio(&oai);
	}
}

ObsTestHost::~ObsTestHost()
{
	Shutdown();
	base_set_log_handler(previous_handler_, previous_param_);
}

void ObsTestHost::Shutdown()
{
	if (shut_down_)
		return;
	shut_down_ = true;
	RunUiTasks();
	// libobs 29 crashes in obs_shutdown after a failed video reset, and
	// after a start that never succeeded; such a test has failed already,
	// and its process ends soon.
	if (!video_failed_ && obs_initialized()) {
		// Sources released last are destroyed on libobs's destruction
		// thread, which unregisters their hotkeys; obs_shutdown frees the
		// hotkey table under it (a race ThreadSanitizer saw). OBS's own UI
		// waits for that thread first, too.
		obs_wait_for_destroy_queue();
		obs_shutdown();
	}
}

void ObsTestHost::UiTaskHandler(obs_task_t task, void *param, bool wait)
{
	if (wait) {
		task(param);
		return;
	}
	std::lock_guard<std::mutex> lock(ui_mutex);
	ui_tasks.emplace_back(task, param);
}

void ObsTestHost::RunUiTasks()
{
	for (;;) {
		std::pair<obs_task_t, void *> next;
		{
			std::lock_guard<std::mutex> lock(ui_mutex);
			if (ui_tasks.empty())
				return;
			next = ui_tasks.front();
			ui_tasks.pop_front();
		}
		next.first(next.second);
	}
}

obs_module_t *ObsTestHost::LoadModule(const char *data_dir)
{
	obs_module_t *module = nullptr;
	if (obs_open_module(&module, NERLA_TEST_MODULE_PATH, data_dir) != MODULE_SUCCESS)
		return nullptr;
	if (!obs_init_module(module))
		return nullptr;
	return module;
}

void ObsTestHost::Handler(int level, const char *format, va_list args, void *param)
{
	(void)level;
	auto *self = static_cast<ObsTestHost *>(param);
	char buffer[4096];
	va_list copy;
	va_copy(copy, args);
	vsnprintf(buffer, sizeof(buffer), format, copy);
	va_end(copy);
	std::lock_guard<std::mutex> lock(self->mutex_);
	self->lines_.emplace_back(buffer);
}

std::vector<std::string> ObsTestHost::Lines() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return lines_;
}

std::string ObsTestHost::Log() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::string log;
	for (const auto &line : lines_)
		log += line + "\n";
	return log;
}

size_t ObsTestHost::Count(const std::string &exact) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t n = 0;
	for (const auto &line : lines_)
		n += line == exact;
	return n;
}

size_t ObsTestHost::CountContaining(const std::string &part) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	size_t n = 0;
	for (const auto &line : lines_)
		n += line.find(part) != std::string::npos;
	return n;
}

void ObsTestHost::ClearLog()
{
	std::lock_guard<std::mutex> lock(mutex_);
	lines_.clear();
}

bool ObsTestHost::WaitForLine(const std::function<bool(const std::string &)> &pred,
			      std::chrono::milliseconds timeout) const
{
	return WaitUntil(
		[&] {
			std::lock_guard<std::mutex> lock(mutex_);
			for (const auto &line : lines_)
				if (pred(line))
					return true;
			return false;
		},
		timeout);
}

bool WaitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!cond()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return cond();
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

static void Nothing(void *) {}

void WaitForDestroyQueue()
{
	if (!obs_initialized())
		return;
	obs_queue_task(OBS_TASK_DESTROY, Nothing, nullptr, true);
}

namespace {

struct DestroyWatch {
	std::atomic<size_t> left;
};

void SourceDestroyed(void *data, calldata_t *)
{
	static_cast<DestroyWatch *>(data)->left.fetch_sub(1);
}

} // namespace

bool ReleaseAndAwaitDestroyed(const std::vector<obs_source_t *> &sources, std::chrono::milliseconds timeout)
{
	auto *watch = new DestroyWatch{{0}};
	for (obs_source_t *source : sources) {
		if (!source)
			continue;
		watch->left.fetch_add(1);
		signal_handler_connect(obs_source_get_signal_handler(source), "destroy", SourceDestroyed, watch);
	}
	for (obs_source_t *source : sources)
		obs_source_release(source);
	const bool destroyed = WaitUntil([&] { return watch->left.load() == 0; }, timeout);
	// The signal comes just before the destroy callback, on the destruction
	// thread, which takes the marker only after it.
	WaitForDestroyQueue();
	// A source still held may signal later: its watch must stay.
	if (destroyed)
		delete watch;
	return destroyed;
}
