/*
 * Sets up what the engine tests share: SetUp() clears the proxy variables before it initializes
 * the SDK, a case calls startStack() and then one of the joins, and TearDown() stops the server
 * before it shuts the SDK down. Log lines reach blogva() and are kept for logged() and logText()
 * to search.
 */
#include "engine-room.h"

#include <livekit/engine_testing.h>

#include <cstdarg>
#include <dirent.h>

// The backend logs through the host's blogva (a weak symbol); this program is
// the host.
extern "C" __attribute__((visibility("default"))) void blogva(int level, const char *format, va_list args)
{
	livekit_test::capturedLog().add(level, format, args);
}

namespace engine_test {

bool logged(const std::string &part, int level)
{
	return livekit_test::capturedLog().has(part, level);
}

std::string logText()
{
	return livekit_test::capturedLog().text();
}

int threadCount()
{
	int n = 0;
	// Linux lists one entry per thread here, the calling one included; the count is 0 when the
	// directory cannot be opened.
	if (DIR *dir = opendir("/proc/self/task")) {
		while (dirent *e = readdir(dir))
			if (e->d_name[0] != '.')
				n++;
		closedir(dir);
	}
	return n;
}

nlohmann::json presenter(nlohmann::json extra)
{
	nlohmann::json p = {{"identity", "presenter"}, {"name", "Presenter"}, {"room", "studio"}};
	// Keys in extra replace the defaults and the rest stay: {"name": "X"} still gives identity
	// presenter in room studio.
	p.update(extra);
	return p;
}

livekit::RoomOptions joinOptions()
{
	livekit::RoomOptions options;
	options.auto_subscribe = true;
	return options;
}

std::shared_ptr<livekit::RemoteTrackPublication> publicationOf(const livekit::Room &room, const std::string &identity,
							       livekit::TrackKind kind)
{
	auto participant = room.remoteParticipant(identity).lock();
	if (participant)
		for (const auto &entry : participant->trackPublications())
			if (entry.second->kind() == kind)
				return entry.second;
	return nullptr;
}

void EngineRoom::SetUp()
{
	UnsetProxies();
	// A skip returns before initialize(); TearDown() still runs, and stopping a stack that never
	// started does nothing.
	if (livekit::engine_testing::panicked())
		GTEST_SKIP() << "the engine panicked earlier in this process; run this case alone (ctest does)";
	ASSERT_TRUE(livekit::initialize(livekit::LogLevel::Info)) << logText();
}

void EngineRoom::TearDown()
{
	stack.stop();
	livekit::shutdown();
}

void EngineRoom::startStack(const std::vector<nlohmann::json> &publishers)
{
	std::string error;
	// The viewer's identity and room must match the token the joins ask for and the room in
	// presenter().
	ASSERT_TRUE(stack.start(publishers, {"viewer@studio"}, &error)) << error;
}

bool EngineRoom::join(livekit::Room &room, Recorder &recorder)
{
	return livekit_test::connectWith(room, recorder, stack.url, stack.token("viewer"), joinOptions());
}

bool EngineRoom::joinManually(livekit::Room &room, Recorder &recorder)
{
	livekit::RoomOptions manual;
	manual.auto_subscribe = false;
	return livekit_test::connectWith(room, recorder, stack.url, stack.token("viewer"), manual);
}

bool EngineRoom::joinPresenter(livekit::Room &room, Recorder &recorder, bool manually, Publication &camera,
			       Publication &mic)
{
	if (!(manually ? joinManually(room, recorder) : join(room, recorder)))
		return false;
	// Both are looked up by kind, so either stays null when the presenter lacks it, and the result
	// is then false.
	camera = publicationOf(room, "presenter", livekit::TrackKind::KIND_VIDEO);
	mic = publicationOf(room, "presenter", livekit::TrackKind::KIND_AUDIO);
	return camera && mic;
}

} // namespace engine_test
