// The engine backend's joins against a real LiveKit server: what a join
// shows, the order of the events, joins that fail, answer late or are
// stopped waiting, a missing engine and the engine's panic.
#include "engine-room.h"

#include <livekit/engine_testing.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

using namespace livekit_test;

namespace engine_test {
namespace {

TEST_F(EngineRoom, JoinShowsParticipantsAtOnceWithPublicationsInOrder)
{
	startStack({presenter()});
	{
		Recorder recorder;
		livekit::Room room;
		ASSERT_TRUE(join(room, recorder)) << logText();
		// Read at once, before any event.
		auto participant = room.remoteParticipant("presenter").lock();
		ASSERT_TRUE(participant);
		EXPECT_EQ(participant->name(), "Presenter");
		std::vector<std::string> tracks;
		for (const auto &entry : participant->trackPublications())
			tracks.push_back(entry.second->name() + (entry.second->kind() == livekit::TrackKind::KIND_VIDEO
									 ? " video"
									 : " audio"));
		EXPECT_EQ(tracks, (std::vector<std::string>{"camera video", "microphone audio"}));
		EXPECT_EQ(room.name(), "studio");
		EXPECT_EQ(room.remoteParticipants().size(), 1u);
		EXPECT_GT(livekit::engine_testing::outstandingHandles(), 0);
		EXPECT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s));
		room.setDelegate(nullptr);
	}
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
	// The engine's own log reaches the host's, recognisably prefixed.
	EXPECT_TRUE(waitFor([] { return logged("livekit-engine: "); }, 5s)) << logText();
}

TEST_F(EngineRoom, EventsComeInOrderOnOneBackendThreadAndNoneAfterDetach)
{
	startStack({presenter(),
		    {{"identity", "late"}, {"room", "studio"}, {"delay", 2}, {"leave_after", 2}},
		    {{"identity", "later"}, {"room", "studio"}, {"delay", 9}, {"audio", false}}});
	Recorder recorder;
	livekit::Room room;
	ASSERT_TRUE(join(room, recorder)) << logText();
	ASSERT_TRUE(waitFor([&] { return recorder.has("disconnected late"); }, 25s)) << logText();

	std::vector<std::string> late;
	std::thread::id events_thread;
	for (const auto &entry : recorder.all()) {
		if (entry.what.find(" late") != std::string::npos)
			late.push_back(entry.what);
		if (events_thread == std::thread::id())
			events_thread = entry.thread;
		EXPECT_EQ(entry.thread, events_thread) << entry.what;
	}
	EXPECT_NE(events_thread, std::this_thread::get_id());
	// The engine's order for one participant's life.
	ASSERT_FALSE(late.empty());
	EXPECT_EQ(late.front(), "connected late");
	EXPECT_EQ(late.back(), "disconnected late");
	EXPECT_LT(recorder.index("published late camera"), recorder.index("subscribed late camera"));
	EXPECT_LT(recorder.index("subscribed late camera"), recorder.index("unsubscribed late camera"));

	room.setDelegate(nullptr);
	recorder.detached = true;
	// The model goes on without a delegate; nothing reaches the old one.
	ASSERT_TRUE(waitFor([&] { return !room.remoteParticipant("later").expired(); }, 20s));
	ASSERT_TRUE(waitFor(
		[&] {
			auto p = room.remoteParticipant("later").lock();
			return p && !p->trackPublications().empty() && p->trackPublications()[0].second->subscribed();
		},
		10s));
	EXPECT_EQ(recorder.after_detach.load(), 0);
	EXPECT_FALSE(recorder.has("connected later"));
}

struct FailedJoin {
	const char *name;
	std::string (*url)(const Stack &);
	std::string (*token)(const Stack &);
};

void PrintTo(const FailedJoin &c, std::ostream *os)
{
	*os << c.name;
}

std::string closedPortUrl()
{
	// A port that was free a moment ago: nothing listens there.
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(addr);
	bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	int port = ntohs(addr.sin_port);
	close(fd);
	return "ws://127.0.0.1:" + std::to_string(port);
}

std::string silentListenerUrl()
{
	// Takes connections (the kernel completes them) and never says a word;
	// open until the process ends, as ctest runs one case a process.
	static const int fd = [] {
		int listener = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		listen(listener, 16);
		return listener;
	}();
	sockaddr_in addr{};
	socklen_t len = sizeof(addr);
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	return "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

const FailedJoin kFailedJoins[] = {
	{"GarbageToken", [](const Stack &s) { return s.url; },
	 [](const Stack &) {
		 return std::string("not-a-token");
	 }},
	{"ForgedSignature", [](const Stack &s) { return s.url; },
	 [](const Stack &s) {
		 std::string t = s.token("viewer");
		 std::size_t mid = t.rfind('.') + 5;
		 t[mid] = t[mid] == 'A' ? 'B' : 'A';
		 return t;
	 }},
	{"ClosedPort", [](const Stack &) { return closedPortUrl(); },
	 [](const Stack &s) {
		 return s.token("viewer");
	 }},
	{"SilentListener", [](const Stack &) { return silentListenerUrl(); },
	 [](const Stack &s) {
		 return s.token("viewer");
	 }},
};

class FailedJoins : public EngineRoom, public ::testing::WithParamInterface<FailedJoin> {};

TEST_P(FailedJoins, FailWithinTheConnectTimeOut)
{
	startStack({presenter()});
	auto started = std::chrono::steady_clock::now();
	{
		Recorder recorder;
		livekit::Room room;
		EXPECT_FALSE(
			connectWith(room, recorder, GetParam().url(stack), GetParam().token(stack), joinOptions()));
		EXPECT_TRUE(room.remoteParticipants().empty());
		EXPECT_TRUE(recorder.all().empty());
	}
	auto took = std::chrono::steady_clock::now() - started;
	// The backend's bound: two attempts of 5 s and 5 s of grace, which a
	// silent server takes in full; the margin is for a loaded machine, and
	// the engine's own retries (35 s) lie far beyond it.
	EXPECT_LT(took, 20s);
	EXPECT_TRUE(logged("livekit: join to ")) << logText();
	// Neither token nor its signature reaches the log, not even as the bytes
	// of an echoed response body ("eyJ" is 101, 121, 74).
	for (const std::string &token : {stack.token("viewer"), GetParam().token(stack)}) {
		EXPECT_FALSE(logged(token.substr(token.rfind('.') + 1))) << "a token reached the log";
	}
	EXPECT_FALSE(logged("eyJ")) << logText();
	EXPECT_FALSE(logged("101, 121, 74")) << logText();
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
	std::printf("%s failed after %lld ms\n", GetParam().name,
		    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedJoins, ::testing::ValuesIn(kFailedJoins),
			 [](const auto &info) { return std::string(info.param.name); });

// What a module's unload does while a join waits on a server that never
// answers: the join ends at once, a later one does not start, and the
// engine, which may still answer, is left running rather than disposed.
TEST_F(EngineRoom, StopWaitingEndsAStalledJoinAndKeepsTheEngine)
{
	startStack({presenter()});
	// Longer than the engine's own retries (35 s): only the stop ends it.
	livekit::engine_testing::setJoinWait(std::chrono::minutes(10));
	Recorder recorder;
	livekit::Room room;
	std::atomic<bool> ended{false};
	bool joined = true;
	std::thread join([&] {
		joined = connectWith(room, recorder, silentListenerUrl(), stack.token("viewer"), joinOptions());
		ended = true;
	});
	const bool waiting = waitFor([] { return livekit::engine_testing::awaitedAnswers() == 1; }, 20s);
	EXPECT_EQ(livekit::stopWaiting(), 1u);
	const bool ended_soon = waitFor([&] { return ended.load(); }, 20s);
	join.join();
	EXPECT_TRUE(waiting);
	EXPECT_TRUE(ended_soon) << "the join was waited out";
	EXPECT_FALSE(joined);

	livekit::Room later;
	Recorder later_recorder;
	EXPECT_FALSE(connectWith(later, later_recorder, stack.url, stack.token("viewer"), joinOptions()));
	EXPECT_TRUE(logged("livekit: the SDK is stopping; not joining")) << logText();

	livekit::shutdown();
	EXPECT_TRUE(livekit::engine_testing::running());
	EXPECT_TRUE(logged("joins or leaves were not waited for; the engine keeps running")) << logText();
}

// Without the engine OBS still loads the module; the join says why it fails.
struct MissingEngine {
	const char *name;
	const char *content; // of a file named liblivekit_ffi.so; null for none
};

void PrintTo(const MissingEngine &c, std::ostream *os)
{
	*os << c.name;
}

class NoEngine : public ::testing::TestWithParam<MissingEngine> {};

TEST_P(NoEngine, JoinFailsWithALogLine)
{
	if (livekit::engine_testing::loadTried())
		GTEST_SKIP() << "the engine was loaded earlier in this process; run this case alone (ctest does)";
	char folder[] = "/tmp/nerla-no-engine-XXXXXX";
	ASSERT_TRUE(mkdtemp(folder));
	std::string library = std::string(folder) + "/liblivekit_ffi.so";
	if (GetParam().content)
		std::ofstream(library) << GetParam().content;
	livekit::engine_testing::setSearchFolders({folder});
	EXPECT_FALSE(livekit::initialize(livekit::LogLevel::Warn));
	{
		livekit::Room room;
		EXPECT_FALSE(room.connect("ws://127.0.0.1:9", "token", {}));
	}
	livekit::shutdown();
	EXPECT_TRUE(logged("livekit: LiveKit engine not available", 100)) << logText();
	EXPECT_TRUE(logged("livekit: cannot join", 100)) << logText();
	EXPECT_FALSE(livekit::engine_testing::loadError().empty());
	unlink(library.c_str());
	rmdir(folder);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoEngine,
			 ::testing::Values(MissingEngine{"Absent", nullptr}, MissingEngine{"NotALibrary", "not ELF"}),
			 [](const auto &info) { return std::string(info.param.name); });

// Passes each connection on to the server only after a delay: signalling
// that answers after the backend has stopped waiting for the join.
class SlowDoor {
public:
	SlowDoor(const std::string &to_url, std::chrono::milliseconds delay) : delay_(delay)
	{
		// ws://host:port
		const std::string rest = to_url.substr(to_url.find("//") + 2);
		to_host_ = rest.substr(0, rest.find(':'));
		to_port_ = std::stoi(rest.substr(rest.find(':') + 1));
		listener_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		listen(listener_, 16);
		socklen_t len = sizeof(addr);
		getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
		url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
		thread_ = std::thread([this] { run(); });
	}
	~SlowDoor()
	{
		stop_ = true;
		shutdown(listener_, SHUT_RDWR);
		close(listener_);
		thread_.join();
		for (auto &pump : pumps_)
			pump.join();
	}
	std::string url;

private:
	void run()
	{
		while (!stop_) {
			int client = accept(listener_, nullptr, nullptr);
			if (client < 0)
				return;
			pumps_.emplace_back([this, client] { pass(client); });
		}
	}
	void pass(int client)
	{
		const auto until = std::chrono::steady_clock::now() + delay_;
		while (!stop_ && std::chrono::steady_clock::now() < until)
			std::this_thread::sleep_for(50ms);
		int server = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<uint16_t>(to_port_));
		inet_pton(AF_INET, to_host_.c_str(), &addr.sin_addr);
		if (stop_ || connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
			close(server);
			close(client);
			return;
		}
		pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
		char buffer[16384];
		while (!stop_ && poll(fds, 2, 100) >= 0) {
			bool closed = false;
			for (int i = 0; i < 2; i++) {
				if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
					continue;
				ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
				if (n <= 0 || write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n)
					closed = true;
			}
			if (closed)
				break;
		}
		close(server);
		close(client);
	}
	std::chrono::milliseconds delay_;
	std::string to_host_;
	int to_port_ = 0;
	int listener_ = -1;
	std::atomic<bool> stop_{false};
	std::thread thread_;
	std::vector<std::thread> pumps_;
};

// A join whose answer comes after the backend stopped waiting is finished
// and left: the engine does not panic over it, and later joins work.
TEST_F(EngineRoom, AJoinAnsweredLateIsFinishedAndTheEngineGoesOn)
{
	startStack({presenter()});
	// Signalling answers within the engine's own time-out, after the
	// backend's shortened wait.
	SlowDoor door(stack.url, 2500ms);
	livekit::engine_testing::setJoinWait(1s);
	{
		Recorder recorder;
		livekit::Room room;
		EXPECT_FALSE(connectWith(room, recorder, door.url, stack.token("viewer"), joinOptions()));
	}
	livekit::engine_testing::setJoinWait(15s);
	ASSERT_TRUE(waitFor([&] { return logged("a join that answered after its time-out was finished"); }, 30s))
		<< logText();
	// Past the engine's 15 s for a room without its event request.
	std::this_thread::sleep_for(17s);
	EXPECT_FALSE(livekit::engine_testing::panicked()) << logText();
	EXPECT_FALSE(livekit::unusable());
	Recorder recorder;
	livekit::Room later;
	EXPECT_TRUE(join(later, recorder)) << logText();
	later.disconnect(livekit::DisconnectReason::ClientInitiated);
}

struct StateRecorder : Recorder {
	void onConnectionStateChanged(livekit::Room &, const livekit::ConnectionStateChangedEvent &e) override
	{
		add("state " + std::to_string(static_cast<int>(e.state)));
	}
};

// The engine's panic ends its rooms and later joins, and is logged; this
// process (OBS) goes on. Last in the file: the engine stays failed for the
// rest of the process.
class Panic : public EngineRoom, public ::testing::WithParamInterface<int> {};

TEST_P(Panic, FailsTheRoomsAndLaterJoinsButNotTheProcess)
{
	startStack({presenter()});
	{
		StateRecorder recorder;
		livekit::Room room;
		ASSERT_TRUE(join(room, recorder)) << logText();
		ASSERT_TRUE(waitFor([&] { return recorder.has("subscribed presenter camera"); }, 10s));
		livekit::engine_testing::deliverEvent(livekit::engine_testing::panicEvent("test panic"));
		ASSERT_TRUE(waitFor([&] { return recorder.has("room disconnected"); }, 5s));
		EXPECT_LT(recorder.index("state 0"), recorder.index("room disconnected"));
		EXPECT_TRUE(logged("livekit: the engine failed and stops every room: test panic", 100)) << logText();

		livekit::Room second;
		EXPECT_FALSE(second.connect(stack.url, stack.token("viewer"), joinOptions()));
		EXPECT_TRUE(logged("the engine has failed earlier", 100)) << logText();
		EXPECT_TRUE(livekit::unusable());
		room.setDelegate(nullptr);
	}
	EXPECT_EQ(livekit::engine_testing::outstandingHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engine, Panic, ::testing::Values(0), [](const auto &) { return std::string("Once"); });

} // namespace
} // namespace engine_test
