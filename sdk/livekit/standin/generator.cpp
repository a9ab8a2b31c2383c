// The tick thread of the local server's generators.
#include "generator.h"

namespace livekit::detail {

Generator::Generator(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick)
	: period_(period), tick_(std::move(tick))
{
	thread_ = std::thread([this] { run(); });
}

Generator::~Generator()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stopping_ = true;
	}
	cv_.notify_one();
	thread_.join();
}

void Generator::run()
{
	auto next = std::chrono::steady_clock::now();
	for (std::uint64_t n = 0;; ++n) {
		{
			std::unique_lock<std::mutex> lock(mutex_);
			if (cv_.wait_until(lock, next, [this] { return stopping_; }))
				return;
		}
		tick_(n);
		next += period_;
		// A stalled process catches up by skipping ticks, not with a burst.
		auto now = std::chrono::steady_clock::now();
		if (next + 4 * period_ < now)
			next = now;
	}
}

} // namespace livekit::detail
