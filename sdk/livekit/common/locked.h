// Reading what a lock guards; shared by both backends and their records.
#pragma once

#include <mutex>

namespace livekit::detail {

// A copy of `value`, taken under the lock that guards it.
template<typename T, typename Mutex>
T lockedCopy(Mutex &mutex, const T &value)
{
	std::lock_guard<Mutex> lock(mutex);
	return value;
}

} // namespace livekit::detail
