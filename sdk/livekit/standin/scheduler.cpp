// The scenario timers: events run at their times on a thread of their own.
#include "internal.h"

namespace livekit::detail {

void Scheduler::schedule(Clock::time_point when, std::function<void()> action)
{
	std::lock_guard<std::mutex> lock(mutex_);
	due_.emplace(when, std::move(action));
	if (!thread_.joinable()) {
		std::uint64_t generation = generation_;
		thread_ = std::thread([this, generation] { run(generation); });
	}
	cv_.notify_one();
}

void Scheduler::stop()
{
	std::thread finished;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		++generation_;
		due_.clear();
		finished = std::move(thread_);
	}
	cv_.notify_one();
	if (finished.joinable() && finished.get_id() != std::this_thread::get_id())
		finished.join();
	else if (finished.joinable())
		finished.detach();
}

void Scheduler::run(std::uint64_t generation)
{
	// A thread left over from before a stop ends even if a new one started.
	std::unique_lock<std::mutex> lock(mutex_);
	while (generation == generation_) {
		if (due_.empty()) {
			cv_.wait(lock);
			continue;
		}
		auto next = due_.begin();
		// A copy: the entry may be gone when the wait returns.
		const Clock::time_point when = next->first;
		if (Clock::now() < when) {
			cv_.wait_until(lock, when);
			continue;
		}
		auto action = std::move(next->second);
		due_.erase(next);
		lock.unlock();
		action();
		lock.lock();
	}
}

} // namespace livekit::detail
