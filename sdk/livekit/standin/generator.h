// A tick on a thread of its own, for the local server's generators.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace livekit::detail {

// Calls tick(n) for n = 0, 1, ... once a period on a thread of its own until
// destroyed.
class Generator {
public:
	Generator(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick);
	Generator(const Generator &) = delete;
	Generator &operator=(const Generator &) = delete;
	~Generator();

private:
	void run();

	const std::chrono::nanoseconds period_;
	const std::function<void(std::uint64_t)> tick_;
	std::mutex mutex_;
	std::condition_variable cv_;
	bool stopping_ = false;
	std::thread thread_;
};

} // namespace livekit::detail
