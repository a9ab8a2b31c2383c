// Worker threads that the platform refuses to start. pthread_create is
// interposed in this program so that the next creation can be made to fail.

#include "workers.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

// Only creations on the thread that asked are refused: libobs and the rooms
// start threads of their own at any time, which must not take the refusal.
static thread_local int refuse_next = 0;

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
	using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
	static Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
	if (refuse_next > 0) {
		refuse_next--;
		return EAGAIN;
	}
	return real(thread, attr, start, arg);
}

class ThreadFailureTest : public WorkersTest {};

TEST_F(ThreadFailureTest, ARefusedWorkerUndoesTheBusyFlagAndShowsTheFailure)
{
	MakePopulatedRoom({});
	obs_source_t *source = NewSource();
	Configure(source, "abc");

	refuse_next = 1;
	EXPECT_TRUE(Click(source, "connect"));
	EXPECT_EQ(refuse_next, 0);
	Panel failed = Read(source);
	EXPECT_EQ(failed.status, "Nerla.Playout.StartFailed");
	EXPECT_EQ(failed.status_kind, 2);
	EXPECT_TRUE(failed.button_enabled);
	EXPECT_EQ(host->CountContaining("nerla-livekit: could not start a worker: "), 1u);
	EXPECT_TRUE(room->joins().empty());

	// Nothing is left busy: the next click connects.
	ASSERT_TRUE(Click(source, "connect"));
	ASSERT_TRUE(JoinedAndSettled(source));

	refuse_next = 1;
	EXPECT_TRUE(Click(source, "refresh"));
	EXPECT_EQ(Read(source).status, "Nerla.Playout.StartFailed");
	EXPECT_TRUE(Click(source, "refresh")); // not left refreshing
	ASSERT_TRUE(
		host->WaitForLine([](const std::string &l) { return l.find(" source(s) after refresh") != l.npos; }));

	// A refused disconnect worker: the detached room is still left, here.
	refuse_next = 1;
	EXPECT_TRUE(Click(source, "disconnect"));
	EXPECT_EQ(host->Count("nerla-livekit: left the room"), 1u);
	EXPECT_EQ(room->clientDisconnects().size(), 1u);
	EXPECT_EQ(room->joinedClients(), 0);
	EXPECT_FALSE(Connected(source));
	Panel after = Read(source);
	EXPECT_EQ(after.status, "Nerla.Playout.StartFailed");
	EXPECT_EQ(after.button, "connect");
	EXPECT_TRUE(after.button_enabled);
	EXPECT_EQ(host->CountContaining("nerla-livekit: could not start a worker: "), 3u);
}

// Without a thread for its binder, Update binds itself rather than lose the
// choice; a rejoin that cannot start leaves the source not connected, saying
// so, instead of ending the host.
TEST_F(ThreadFailureTest, ABinderOrRejoinWithoutAThreadFailsSafely)
{
	MakePopulatedRoom({});
	obs_source_t *source = NewSource();
	ASSERT_NO_FATAL_FAILURE(ConnectAndSettle(source, "abc"));
	nerla_livekit *instance = InstanceOf(source);

	OBSDataAutoRelease settings = obs_data_create();
	obs_data_set_string(settings, "source_identity", "cam2");
	refuse_next = 1;
	NerlaUpdate(instance, settings);
	EXPECT_EQ(refuse_next, 0);
	EXPECT_EQ(host->CountContaining("nerla-livekit: could not start a binding: "), 1u);
	{
		std::lock_guard<std::mutex> lock(instance->mutex);
		EXPECT_EQ(instance->bound_identity, "cam2");
	}

	// The room is lost; the event thread, refused its thread, cannot rejoin.
	livekit::Room *joined = instance->room.get();
	NerlaRoomDelegate *delegate = static_cast<NerlaRoomDelegate *>(instance->delegate.get());
	refuse_next = 1;
	livekit::DisconnectedEvent lost;
	lost.reason = livekit::DisconnectReason::ServerShutdown;
	delegate->onDisconnected(*joined, lost);
	EXPECT_EQ(refuse_next, 0);
	EXPECT_EQ(host->CountContaining("nerla-livekit: could not start a rejoin: "), 1u);
	EXPECT_FALSE(Connected(source));
	const Panel panel = Read(source);
	EXPECT_EQ(panel.status, "Nerla.Playout.Disconnected");
	EXPECT_EQ(panel.button, "connect");
	EXPECT_TRUE(panel.button_enabled);
}
