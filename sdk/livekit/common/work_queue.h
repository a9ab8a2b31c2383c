// A thread of its own that hands queued items to one consumer, one at a time
// and in order: a room's events, a track's frames. Shared by both backends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace livekit::detail {

template<typename Item>
class WorkQueue {
public:
	enum class Dropped { Overflow, Cancelled };
	using Deliver = std::function<void(Item &)>;
	// Told of every item that is not delivered, with no lock held: the oldest
	// one pushed out of a full queue, one pushed after stop, one still queued
	// at flush or stop.
	using Discard = std::function<void(Item &, Dropped)>;

	// Keeps at most `capacity` items (0: no bound) and drops the oldest
	// beyond it, so that a producer never waits for a slow consumer.
	WorkQueue(std::size_t capacity, Deliver deliver, Discard discard = nullptr)
		: capacity_(capacity), deliver_(std::move(deliver)), discard_(std::move(discard))
	{
	}
	WorkQueue(const WorkQueue &) = delete;
	WorkQueue &operator=(const WorkQueue &) = delete;
	~WorkQueue() { stop(); }

	// The thread holds `keep`, which must own this queue, until it ends: an
	// owner let go of from inside a delivery stays valid until that delivery
	// has returned. Items pushed before the start wait for it.
	void start(std::shared_ptr<void> keep)
	{
		thread_ = std::thread([this, keep = std::move(keep)] { run(); });
	}

	// False, and the item discarded, once stopped.
	bool push(Item item) { return add(std::move(item), false); }
	// Ahead of everything queued: news that overrides what waits.
	bool pushFirst(Item item) { return add(std::move(item), true); }

	// Discards what is queued; a delivery that is running goes on.
	void flush() { discardAll(take(false)); }

	// Discards what is queued and ends the thread. Returns once no delivery
	// runs and none will start, except when called from a delivery, which is
	// then the last one.
	void stop()
	{
		discardAll(take(true));
		if (!thread_.joinable())
			return;
		if (thread_.get_id() == std::this_thread::get_id())
			thread_.detach();
		else
			thread_.join();
	}

private:
	bool add(Item item, bool first)
	{
		bool stopped;
		// One at the most: the queue held no more than capacity before.
		std::optional<Item> pushed_out;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stopped = stopping_;
			if (!stopped) {
				if (first)
					queue_.push_front(std::move(item));
				else
					queue_.push_back(std::move(item));
				if (capacity_ && queue_.size() > capacity_) {
					// The oldest but one pushed first.
					auto oldest = queue_.begin() + (first ? 1 : 0);
					pushed_out.emplace(std::move(*oldest));
					queue_.erase(oldest);
				}
			}
		}
		if (stopped) {
			if (discard_)
				discard_(item, Dropped::Cancelled);
			return false;
		}
		cv_.notify_one();
		if (pushed_out && discard_)
			discard_(*pushed_out, Dropped::Overflow);
		return true;
	}

	std::deque<Item> take(bool stop)
	{
		std::deque<Item> left;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stopping_ = stopping_ || stop;
			left.swap(queue_);
		}
		cv_.notify_one();
		return left;
	}

	void discardAll(std::deque<Item> left)
	{
		if (discard_)
			for (auto &item : left)
				discard_(item, Dropped::Cancelled);
	}

	void run()
	{
		for (;;) {
			Item item;
			{
				std::unique_lock<std::mutex> lock(mutex_);
				cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
				if (stopping_)
					return;
				item = std::move(queue_.front());
				queue_.pop_front();
			}
			deliver_(item);
		}
	}

	const std::size_t capacity_;
	const Deliver deliver_;
	const Discard discard_;
	std::mutex mutex_;
	std::condition_variable cv_;
	std::deque<Item> queue_;
	bool stopping_ = false;
	std::thread thread_;
};

} // namespace livekit::detail
