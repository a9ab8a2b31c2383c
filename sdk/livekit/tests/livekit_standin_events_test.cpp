// Delegate events: threads, order, the join, setDelegate and ~Room.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace livekit;
using namespace livekit_test;
namespace lkt = livekit::testing;

namespace {

// Gives each test an empty server with one room at `url`. Tests that need another configuration
// register the url again and put the new room in `server`, before any client connects.
class EventsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The registered rooms are reached through free functions and so shared by the whole
		// process; the reset keeps one test's rooms from the next.
		lkt::resetServer();
		server = lkt::registerRoom(roomConfig(url));
	}
	void TearDown() override { lkt::resetServer(); }

	const std::string url = "wss://events.test";
	std::shared_ptr<lkt::ServerRoom> server;
};

// Makes one change after another and compares the complete list of events. Eleven calls give
// thirteen lines, since publishing also subscribes and unpublishing also unsubscribes.
TEST_F(EventsTest, ServerChangesArriveInOrderOnOneThreadOfTheRoom)
{
	Recorder recorder;
	Room room;
	room.setDelegate(&recorder);
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));

	server->addParticipant("alice", "Alice");
	std::string sid = server->publishTrack("alice", TrackKind::KIND_VIDEO, "camera");
	server->setTrackMuted("alice", "camera", true);
	server->setTrackMuted("alice", "camera", false);
	server->renameParticipant("alice", "Alice B");
	server->setMetadata("m1");
	server->raiseReconnecting();
	server->raiseReconnected();
	server->unpublishTrack("alice", "camera");
	server->removeParticipant("alice");
	server->endRoom(DisconnectReason::RoomDeleted);

	// The two spaces in the metadata line are right: the old metadata is empty and would stand
	// between them.
	const std::vector<std::string> expected = {
		"connected alice",
		"published alice/camera",
		"subscribed alice/camera/" + sid,
		"muted alice/camera",
		"unmuted alice/camera",
		"renamed alice Alice -> Alice B",
		"metadata  -> m1",
		"reconnecting",
		"reconnected",
		"unsubscribed alice/camera",
		"unpublished alice/camera",
		"disconnected alice",
		"room disconnected 5",
	};
	// The server's calls do not wait for the handlers, so the lines may still be arriving.
	ASSERT_TRUE(recorder.waitForCount(expected.size()));
	EXPECT_EQ(recorder.lines(), expected);
	auto threads = recorder.threads();
	// One thread for all the events, and not the one that made the changes.
	EXPECT_EQ(threads.size(), 1u);
	EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

} // namespace

namespace {

// The pattern of the plug-in: connect and setDelegate(nullptr) are called with
// a mutex held that every handler takes as well.
class LockingRecorder : public Recorder {
public:
	explicit LockingRecorder(std::mutex &shared) : shared_(shared) {}

protected:
	void add(const std::string &line) override
	{
		// Taken before the line is recorded, so while a test holds the mutex the handler waits
		// here and no line appears.
		std::lock_guard<std::mutex> lock(shared_);
		Recorder::add(line);
	}

private:
	std::mutex &shared_;
};

// If connect or setDelegate waited for a running handler, that handler would wait for the mutex
// held here and the test would hang. Getting to the end is therefore a large part of what is
// checked.
TEST_F(EventsTest, ConnectAndSetDelegateNeverWaitForAHandlerThatWantsTheCallersMutex)
{
	server = lkt::registerRoom([&] {
		auto config = roomConfig(url);
		// Long enough for the other thread to change the room while connect is still under way.
		config.join_delay = std::chrono::milliseconds(100);
		return config;
	}());
	server->addParticipant("alice", "Alice");
	server->publishTrack("alice", TrackKind::KIND_VIDEO, "camera");

	std::mutex shared;
	LockingRecorder recorder(shared);
	Room room;
	std::atomic<bool> joined{false};
	std::thread remote([&] {
		// Raised while the client is joining and holds the mutex.
		eventually([&] { return !server->joins().empty(); });
		server->addParticipant("bob", "Bob");
		server->setMetadata("during join");
	});
	{
		std::lock_guard<std::mutex> lock(shared);
		room.setDelegate(&recorder);
		joined = room.connect(url, "token", RoomOptions{});
		// Participants are readable at once, events not yet handled.
		EXPECT_FALSE(room.remoteParticipant("alice").expired());
		// The remote thread does not use `shared`, so waiting for it with the mutex held cannot
		// block.
		remote.join();
		EXPECT_FALSE(room.remoteParticipant("bob").expired());
	}
	ASSERT_TRUE(joined);
	// Only now can the handlers run, as the mutex was released at the end of the block.
	ASSERT_TRUE(recorder.waitFor("connected bob"));
	ASSERT_TRUE(recorder.waitFor("metadata  -> during join"));

	// A flood of events, so that handlers are waiting for the mutex while
	// it is held around setDelegate(nullptr).
	std::atomic<bool> stop{false};
	std::thread flood([&] {
		for (int i = 0; !stop; ++i)
			server->setMetadata(std::to_string(i));
	});
	// Twenty lines show that the flood is getting through, so setDelegate is called in the midst
	// of it.
	ASSERT_TRUE(eventually([&] { return recorder.lines().size() > 20; }));
	{
		std::lock_guard<std::mutex> lock(shared);
		room.setDelegate(nullptr);
	}
	// Ended only after the detach, so that events keep coming while setDelegate runs.
	stop = true;
	flood.join();
	EXPECT_EQ(recorder.threads().count(std::this_thread::get_id()), 0u);
}

// Swaps delegates while another thread keeps raising events, then checks that the old one's count
// has stood still.
TEST_F(EventsTest, NoEventReachesADelegateAfterSetDelegateNullReturns)
{
	Recorder old_delegate;
	Recorder new_delegate;
	Room room;
	room.setDelegate(&old_delegate);
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));

	std::atomic<bool> stop{false};
	std::thread flood([&] {
		for (int i = 0; !stop; ++i)
			server->setMetadata(std::to_string(i));
	});
	ASSERT_TRUE(eventually([&] { return old_delegate.lines().size() > 50; }));
	room.setDelegate(nullptr);
	// Counted after the return: whatever comes on top of this number arrived too late, apart from
	// the one handler allowed below.
	std::size_t at_return = old_delegate.lines().size();
	room.setDelegate(&new_delegate);
	// Shows that events go on and reach the new delegate, so the old one is not quiet merely
	// because nothing happens.
	ASSERT_TRUE(eventually([&] { return new_delegate.lines().size() > 50; }));
	stop = true;
	flood.join();
	// The flood has been joined, so this is the last event raised. Once it is the newest line,
	// everything before it has been dispatched and the old count is final.
	server->setMetadata("marker");
	ASSERT_TRUE(eventually([&] {
		auto lines = new_delegate.lines();
		return !lines.empty() && lines.back().find("-> marker") != std::string::npos;
	}));
	// The one handler that was running when setDelegate was called may finish.
	EXPECT_LE(old_delegate.lines().size(), at_return + 1);
}

// Events raised while the delegate was set but still queued when
// setDelegate(nullptr) returns never reach that delegate: the delegate is read
// as each handler is about to run, not as the event is raised. A handler held
// inside the delegate keeps the later events queued, so that the order of
// raise, detach and dispatch is fixed rather than left to the scheduler.
TEST_F(EventsTest, EventsQueuedAtSetDelegateNullNeverReachTheOldDelegate)
{
	// Stops in its first handler until released. Waiting on the condition gives up the mutex, so
	// the test can look at `entered` and set `released` meanwhile.
	struct Held : RoomDelegate {
		std::mutex mutex;
		std::condition_variable changed;
		bool entered = false;
		bool released = false;
		std::vector<std::string> seen;
		void onRoomMetadataChanged(Room &, const RoomMetadataChangedEvent &event) override
		{
			std::unique_lock<std::mutex> lock(mutex);
			seen.push_back(event.new_metadata);
			entered = true;
			changed.notify_all();
			// The predicate covers both a spurious wakeup and a release that came before the wait.
			changed.wait(lock, [this] { return released; });
		}
	};
	Held old_delegate;
	Recorder new_delegate;
	Room room;
	room.setDelegate(&old_delegate);
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));

	server->setMetadata("held");
	{
		std::unique_lock<std::mutex> lock(old_delegate.mutex);
		// Goes on only once the handler is inside, else the updates below might not be queued
		// behind it. kPatience bounds the wait if the event never comes.
		ASSERT_TRUE(old_delegate.changed.wait_for(lock, kPatience, [&] { return old_delegate.entered; }));
	}
	// Queued behind the held handler, raised while the old delegate is set;
	// long metadata makes each record slow to build.
	const std::string long_metadata(256 * 1024, 'q');
	// The leading number makes each value different from the one before.
	for (int i = 0; i < 5; ++i)
		server->setMetadata(std::to_string(i) + long_metadata);
	// Returns while a handler of the old delegate still runs.
	room.setDelegate(nullptr);
	room.setDelegate(&new_delegate);
	{
		std::lock_guard<std::mutex> lock(old_delegate.mutex);
		// Set under the mutex, so the change cannot fall between the handler's check and its sleep
		// and be missed.
		old_delegate.released = true;
	}
	old_delegate.changed.notify_all();
	server->setMetadata("marker");
	// Waiting for the last event raised means that the five queued ones have been dispatched, to
	// whichever delegate.
	ASSERT_TRUE(eventually([&] {
		auto lines = new_delegate.lines();
		return !lines.empty() && lines.back().find("-> marker") != std::string::npos;
	}));

	std::lock_guard<std::mutex> lock(old_delegate.mutex);
	// Had the delegate been chosen when the event was raised, the five long values would be here
	// as well.
	EXPECT_EQ(old_delegate.seen, std::vector<std::string>{"held"});
	// Delivered in order, so all five went to the new delegate before the
	// marker.
	EXPECT_EQ(new_delegate.lines().size(), 6u);
}

// One way of configuring subscriptions, with the events it should lead to.
struct SubscriptionCase {
	const char *label;
	bool auto_subscribe;
	bool fail_subscriptions;
	// $1 and $2 stand for the sids of the two tracks, which are known only once the test has
	// published them.
	std::vector<std::string> expected; // after join: the present track, then a new one
};

// GoogleTest finds this by argument lookup and prints the label in place of the raw bytes of the
// case.
void PrintTo(const SubscriptionCase &c, std::ostream *out)
{
	*out << c.label;
}

// Keeps the fixture's server and adds the parameter, so the cases share one test body.
class SubscriptionTest : public EventsTest, public ::testing::WithParamInterface<SubscriptionCase> {};

TEST_P(SubscriptionTest, TracksPresentAtJoinAndPublishedLaterAreSubscribedAsConfigured)
{
	const auto &c = GetParam();
	auto config = roomConfig(url);
	config.fail_subscriptions = c.fail_subscriptions;
	server = lkt::registerRoom(config);
	server->addParticipant("alice", "Alice");
	// Published before the client connects, so it is the track present at the join.
	std::string first = server->publishTrack("alice", TrackKind::KIND_VIDEO, "camera");

	Recorder recorder;
	Room room;
	room.setDelegate(&recorder);
	RoomOptions options;
	options.auto_subscribe = c.auto_subscribe;
	ASSERT_TRUE(room.connect(url, "token", options));
	std::string second = server->publishTrack("alice", TrackKind::KIND_AUDIO, "mic");
	// Raised last, so when it arrives all earlier events have too. In the manual case, where few
	// events come, nothing else would show that the list is complete.
	server->setMetadata("end");
	ASSERT_TRUE(recorder.waitFor("metadata  -> end"));

	std::vector<std::string> expected;
	// Taken by value, since the placeholders are replaced in the line and the case must stay as it
	// is.
	for (std::string line : c.expected) {
		// With first = "X", "subscribed alice/camera/$1" becomes "subscribed alice/camera/X";
		// lines without a placeholder stay unchanged.
		for (auto [tag, sid] : {std::pair<std::string, std::string>{"$1", first}, {"$2", second}})
			if (auto at = line.find(tag); at != std::string::npos)
				line.replace(at, tag.size(), sid);
		expected.push_back(line);
	}
	expected.push_back("metadata  -> end");
	EXPECT_EQ(recorder.lines(), expected);

	auto participant = room.remoteParticipant("alice").lock();
	ASSERT_TRUE(participant);
	auto publications = participant->trackPublications();
	ASSERT_EQ(publications.size(), 2u);
	EXPECT_EQ(publications.begin()->second->name(), "camera"); // publication order
	// True for both tracks in the "auto" case only; in the other two the tracks are listed but not
	// subscribed.
	for (const auto &entry : publications)
		EXPECT_EQ(entry.second->subscribed(), c.auto_subscribe && !c.fail_subscriptions);
}

// No case expects "published alice/camera": a track present at the join is listed without that
// event, though its subscription or the failure of it is reported. The last argument names each
// test after its label, which must therefore be unique and a valid name.
INSTANTIATE_TEST_SUITE_P(
	Cases, SubscriptionTest,
	::testing::Values(SubscriptionCase{"auto",
					   true,
					   false,
					   {"subscribed alice/camera/$1", "published alice/mic",
					    "subscribed alice/mic/$2"}},
			  SubscriptionCase{"manual", false, false, {"published alice/mic"}},
			  SubscriptionCase{"failing",
					   true,
					   true,
					   {"subscription failed alice/$1: subscription refused by the local server",
					    "published alice/mic",
					    "subscription failed alice/$2: subscription refused by the local server"}}),
	[](const auto &info) { return std::string(info.param.label); });

// A connect that must fail, and how far it gets: `admitted` is what the server should have noted
// about the token. It is not looked at for the unknown url, where no join is recorded.
struct RefusedCase {
	const char *label;
	std::string url;
	std::string token;
	bool join_fails;
	bool admitted;
};

void PrintTo(const RefusedCase &c, std::ostream *out)
{
	*out << c.label;
}

class RefusedJoinTest : public EventsTest, public ::testing::WithParamInterface<RefusedCase> {};

// Whatever the cause, connect must return false, and the client must neither see later changes nor
// count as joined or destroyed.
TEST_P(RefusedJoinTest, ConnectReturnsFalseAndLeavesNoClientBehind)
{
	const auto &c = GetParam();
	auto config = roomConfig(url, "good");
	config.join_fails = c.join_fails;
	config.join_delay = std::chrono::milliseconds(20);
	server = lkt::registerRoom(config);
	server->addParticipant("alice", "Alice");

	// Declared outside the block so that it outlives the room and would also record an event
	// raised while that is destroyed.
	Recorder recorder;
	{
		Room room;
		room.setDelegate(&recorder);
		EXPECT_FALSE(room.connect(c.url, c.token, RoomOptions{}));
		// Added after the failure: a client still on the server's list would now be told of bob.
		server->addParticipant("bob", "Bob");
		EXPECT_TRUE(room.remoteParticipants().empty());
		EXPECT_EQ(server->joinedClients(), 0);
	}
	// Only clients that completed a join are counted, so destroying this room leaves the number at
	// zero.
	EXPECT_EQ(server->clientsDestroyed(), 0);
	auto joins = server->joins();
	// A refused token is still recorded by the room, while an unknown url never gets to it.
	if (c.url == url) {
		ASSERT_EQ(joins.size(), 1u);
		EXPECT_EQ(joins[0].token, c.token);
		EXPECT_EQ(joins[0].admitted, c.admitted);
	} else {
		EXPECT_TRUE(joins.empty());
	}
	EXPECT_TRUE(recorder.lines().empty());
}

// Only "join_fails" has the right token: it is admitted and fails afterwards, the others are
// turned away at once.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedJoinTest,
			 ::testing::Values(RefusedCase{"unknown_url", "wss://nowhere.test", "good", false, false},
					   RefusedCase{"bad_token", "wss://events.test", "bad", false, false},
					   RefusedCase{"empty_token", "wss://events.test", "", false, false},
					   RefusedCase{"join_fails", "wss://events.test", "good", true, true}),
			 [](const auto &info) { return std::string(info.param.label); });

TEST_F(EventsTest, ParticipantsPresentAtJoinAreListedInRoomOrderWithoutEvents)
{
	auto config = roomConfig(url);
	config.metadata = "initial";
	server = lkt::registerRoom(config);
	// Not in alphabetical order, so a client that sorted its participants would fail the
	// comparison below.
	for (const char *identity : {"carol", "alice", "bob"})
		server->addParticipant(identity, std::string("name of ") + identity);
	Recorder recorder;
	Room room;
	room.setDelegate(&recorder);
	ASSERT_TRUE(room.connect(url, "token", RoomOptions{}));
	EXPECT_EQ(room.name(), config.name);
	EXPECT_EQ(room.metadata(), "initial");
	std::vector<std::string> identities;
	for (const auto &weak : room.remoteParticipants())
		identities.push_back(weak.lock()->identity());
	EXPECT_EQ(identities, (std::vector<std::string>{"carol", "alice", "bob"}));
	EXPECT_EQ(room.remoteParticipant("alice").lock()->name(), "name of alice");
	// Identities are compared exactly: "Alice" is not "alice".
	EXPECT_TRUE(room.remoteParticipant("Alice").expired());

	server->removeParticipant("alice");
	ASSERT_TRUE(recorder.waitFor("disconnected alice"));
	EXPECT_TRUE(room.remoteParticipant("alice").expired());
	// The complete list: the three participants found at the join caused no "connected" line.
	EXPECT_EQ(recorder.lines(), std::vector<std::string>{"disconnected alice"});
}

// Two clients in one room: one disconnects itself, the other is just destroyed.
TEST_F(EventsTest, DisconnectRecordsTheReasonAndDestructionIsCounted)
{
	server->addParticipant("alice", "Alice");
	{
		Room first;
		Room second;
		ASSERT_TRUE(first.connect(url, "token", RoomOptions{}));
		ASSERT_TRUE(second.connect(url, "token", RoomOptions{}));
		EXPECT_EQ(server->joinedClients(), 2);
		EXPECT_TRUE(first.disconnect(DisconnectReason::ClientInitiated));
		EXPECT_EQ(server->joinedClients(), 1);
		EXPECT_TRUE(first.remoteParticipants().empty());
		// Returns false but still adds its reason, which is why StateMismatch is in the list at
		// the end.
		EXPECT_FALSE(first.disconnect(DisconnectReason::StateMismatch)); // already left
		EXPECT_EQ(server->clientsDestroyed(), 0);
	}
	EXPECT_EQ(server->joinedClients(), 0);
	// Both count, also the one that had left before: leaving does not make the server forget a
	// client.
	EXPECT_EQ(server->clientsDestroyed(), 2);
	// Two entries, both from `first`; destroying `second` without a disconnect adds none.
	EXPECT_EQ(server->clientDisconnects(),
		  (std::vector<DisconnectReason>{DisconnectReason::ClientInitiated, DisconnectReason::StateMismatch}));
}

TEST_F(EventsTest, EndRoomDisconnectsEveryClient)
{
	server->addParticipant("alice", "Alice");
	Recorder first_recorder, second_recorder;
	Room first, second;
	ASSERT_TRUE(connectWith(first, first_recorder, url, "token"));
	ASSERT_TRUE(connectWith(second, second_recorder, url, "token"));
	server->endRoom(DisconnectReason::ServerShutdown);
	EXPECT_TRUE(first_recorder.waitFor("room disconnected 3"));
	EXPECT_TRUE(second_recorder.waitFor("room disconnected 3"));
	EXPECT_EQ(server->joinedClients(), 0);
	// Nobody is joined at this point, so these two changes reach no client and only alter the
	// room.
	server->addParticipant("late", "Late");
	server->setMetadata("after the end");
	// A reconnect is a new join and sees the room as it is now.
	ASSERT_TRUE(first.connect(url, "token", RoomOptions{}));
	EXPECT_FALSE(first.remoteParticipant("late").expired());
	// Still one line: neither the changes after the end nor the participants found on rejoining
	// raised an event.
	EXPECT_EQ(first_recorder.lines(), std::vector<std::string>{"room disconnected 3"});
}

// A handler that blocks until released, to catch ~Room while it runs.
class BlockingRecorder : public Recorder {
public:
	// A promise can be set once only, so a test may raise the "block" metadata a single time.
	std::promise<void> entered;
	std::promise<void> release;
	// Written on the room's event thread and read on another, hence atomic.
	std::atomic<bool> finished{false};

protected:
	void add(const std::string &line) override
	{
		// Recorded before blocking, so the line is there even while the handler is held.
		Recorder::add(line);
		if (line == "metadata  -> block") {
			entered.set_value();
			release.get_future().wait();
			finished = true;
		}
	}
};

TEST_F(EventsTest, DestroyingARoomWaitsForTheRunningHandlerAndDropsTheRest)
{
	BlockingRecorder recorder;
	auto room = std::make_unique<Room>();
	room->setDelegate(&recorder);
	ASSERT_TRUE(room->connect(url, "token", RoomOptions{}));
	server->setMetadata("block");
	// Waits in the queue behind the blocked handler and must be dropped by the destructor.
	server->setMetadata("queued behind");
	auto entered = recorder.entered.get_future();
	// Without this the room might be destroyed before the handler has started, and there would be
	// nothing to wait for.
	ASSERT_EQ(entered.wait_for(kPatience), std::future_status::ready);

	std::atomic<bool> finished_when_destroyed{false};
	// The first function destroys the room, the second lets the handler go. The result must be
	// false, as the destructor may not return before that.
	EXPECT_FALSE(returnedWhileHeld(
		[&] {
			room.reset();
			// Read right after reset() returns, so it tells whether the handler had finished by
			// then and not just some time later.
			finished_when_destroyed = recorder.finished.load();
		},
		[&] { recorder.release.set_value(); }));
	EXPECT_TRUE(finished_when_destroyed);
	// "queued behind" is missing: the destructor waits for the running handler but starts no
	// other.
	EXPECT_EQ(recorder.lines(), std::vector<std::string>{"metadata  -> block"});
	EXPECT_EQ(server->clientsDestroyed(), 1);
	EXPECT_EQ(server->joinedClients(), 0);
}

TEST_F(EventsTest, EachRoomHasItsOwnEventThread)
{
	Recorder first_recorder, second_recorder;
	Room first, second;
	ASSERT_TRUE(connectWith(first, first_recorder, url, "token"));
	ASSERT_TRUE(connectWith(second, second_recorder, url, "token"));
	server->setMetadata("x");
	ASSERT_TRUE(first_recorder.waitFor("metadata  -> x"));
	ASSERT_TRUE(second_recorder.waitFor("metadata  -> x"));
	// Each recorder has handled an event by now, so neither set of threads is empty when its first
	// entry is read.
	EXPECT_NE(*first_recorder.threads().begin(), *second_recorder.threads().begin());
}

} // namespace
