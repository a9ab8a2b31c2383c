// A watchdog for tests that may deadlock: when no progress is reported for
// too long it prints every thread's stack (through gdb) and aborts, so that a
// hang shows where it is instead of ending in a bare CTest time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
	// note is printed with the stacks (the seed, for instance).
	Watchdog(std::chrono::seconds limit, std::string note);
	~Watchdog();
	Watchdog(const Watchdog &) = delete;
	Watchdog &operator=(const Watchdog &) = delete;

	void Kick() { last_kick_ns_.store(Now()); }
	void SetNote(const std::string &note);

	// Prints every thread's stack of this process to stderr.
	static void DumpAllStacks();

private:
	static int64_t Now();
	void Run(std::future<void> stop);

	const std::chrono::seconds limit_;
	std::atomic<int64_t> last_kick_ns_;
	std::mutex mutex_; // guards note_
	std::string note_;
	std::promise<void> stop_;
	std::thread thread_;
};
