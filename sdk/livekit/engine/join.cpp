// Joining a room: the engine's connect, the wait for its answer, the room's
// model built from it, and the start of the room's events.
#include "room.h"

#include "decode.h"

#include <livekit/engine_testing.h>

#include <algorithm>
#include <atomic>

namespace livekit {

namespace proto = engine::proto;
using engine::LogError;
using engine::logf;
using engine::LogInfo;
using engine::LogWarning;

namespace {

// One join attempt: the engine's own time-out per attempt and one retry,
// and a bound of our own in case the engine never answers.
constexpr std::uint32_t kConnectTimeoutMs = 5000;
constexpr std::uint32_t kJoinRetries = 1;
constexpr auto kConnectWait = std::chrono::milliseconds(kConnectTimeoutMs * (kJoinRetries + 1) + 5000);
std::atomic<std::int64_t> connect_wait_ms{kConnectWait.count()};

proto::FfiRequest connectRequest(const std::string &url, const std::string &token, const RoomOptions &options,
				 std::uint64_t async_id)
{
	proto::FfiRequest req;
	auto *c = req.mutable_connect();
	c->set_url(url);
	c->set_token(token);
	c->set_request_async_id(async_id);
	auto *o = c->mutable_options();
	o->set_auto_subscribe(options.auto_subscribe);
	o->set_dynacast(options.dynacast);
	o->set_join_retries(kJoinRetries);
	o->set_connect_timeout_ms(kConnectTimeoutMs);
	// With a connection of its own for receiving, the engine reports a
	// track once per transceiver: one the server hands back on the
	// transceiver it had before (a track asked for again) would never
	// arrive. On one connection it compares the transceivers after each
	// exchange. Tracks subscribed during the join, though, there showed a
	// broken first picture now and then; automatic subscription keeps two.
	o->set_single_peer_connection(!options.auto_subscribe);
	if (options.rtc_config) {
		auto *rtc = o->mutable_rtc_config();
		for (const auto &server : options.rtc_config->ice_servers) {
			auto *s = rtc->add_ice_servers();
			s->add_urls(server.url);
			s->set_username(server.username);
			s->set_password(server.credential);
		}
	}
	return req;
}

// The join's answer, with its handles; false when none came in time or the
// engine has failed. A later answer is finished and left by the engine glue.
bool awaitJoin(engine::Pending &pending, std::uint64_t async_id, const std::string &url, proto::FfiEvent &answer,
	       engine::Handles &handles)
{
	std::unique_lock<std::mutex> lock(pending.mutex);
	const std::chrono::milliseconds wait(connect_wait_ms.load());
	pending.cv.wait_for(lock, wait, [&] { return pending.done || engine::waitsStopped(); });
	if (!pending.done) {
		pending.abandoned = true;
		lock.unlock();
		engine::forget(async_id);
		if (engine::waitsStopped()) {
			engine::countCutWait();
			logf(LogWarning, "join to %s: no longer waited for, the SDK is stopping", url.c_str());
		} else {
			logf(LogWarning, "join to %s: no answer within %lld ms", url.c_str(),
			     static_cast<long long>(wait.count()));
		}
		return false;
	}
	answer = std::move(pending.event);
	handles = std::move(pending.handles);
	if (!answer.has_connect()) {
		logf(LogWarning, "join to %s failed: the engine has failed", url.c_str());
		return false;
	}
	return true;
}

// The engine lists a present participant's tracks in no particular order
// (it keeps them in a hash map), so they are put in a stable one: camera,
// microphone, screen, screen audio, then by sid. Tracks published later
// follow in order of arrival.
std::vector<const proto::OwnedTrackPublication *>
stableOrder(const proto::ConnectCallback::ParticipantWithTracks &present)
{
	std::vector<const proto::OwnedTrackPublication *> owned;
	for (const auto &publication : present.publications())
		owned.push_back(&publication);
	auto rank = [](const proto::OwnedTrackPublication *o) {
		return o->info().source() == proto::SOURCE_UNKNOWN ? 99 : static_cast<int>(o->info().source());
	};
	std::sort(owned.begin(), owned.end(), [&](const auto *a, const auto *b) {
		return rank(a) != rank(b) ? rank(a) < rank(b) : a->info().sid() < b->info().sid();
	});
	return owned;
}

// With `mutex` held: the room and the participants present at the join,
// readable at once. What the model does not claim goes with `handles`.
void adoptJoin(Room::Impl &impl, const proto::ConnectCallback::Result &result, engine::Handles &handles)
{
	impl.room_handle = handles.claim(result.room().handle().id());
	impl.name = result.room().info().name();
	impl.metadata = result.room().info().metadata();
	for (const auto &present : result.participants()) {
		Room::Impl::Remote remote;
		remote.participant = makeParticipant(present.participant().info());
		remote.handle = handles.claim(present.participant().handle().id());
		for (const auto *publication : stableOrder(present))
			impl.addPublication(remote, *publication, handles);
		impl.remotes.push_back(std::move(remote));
	}
	impl.phase = Room::Impl::Phase::Joined;
}

} // namespace

bool Room::connect(const std::string &url, const std::string &token, const RoomOptions &options)
{
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		if (impl_->phase != Impl::Phase::Idle) {
			logf(LogWarning, "a room joins once; connect to %s refused", url.c_str());
			return false;
		}
	}
	if (options.encryption) {
		logf(LogError, "end-to-end encryption is not supported; not joining %s", url.c_str());
		return false;
	}
	if (!engine::ensureStarted())
		return false;
	if (engine::waitsStopped()) {
		logf(LogWarning, "the SDK is stopping; not joining %s", url.c_str());
		return false;
	}

	// Registered before the request: the answer may come before it returns.
	const std::uint64_t async_id = engine::nextAsyncId();
	auto pending = engine::expect(async_id);
	engine::Response res;
	if (!engine::request(connectRequest(url, token, options, async_id), &res) || !res.message.has_connect()) {
		engine::forget(async_id);
		logf(LogError, "the engine refused the join to %s", url.c_str());
		return false;
	}
	proto::FfiEvent answer;
	engine::Handles handles;
	if (!awaitJoin(*pending, async_id, url, answer, handles))
		return false;
	const auto &cb = answer.connect();
	if (!cb.has_result()) {
		logf(LogWarning, "join to %s failed: %s", url.c_str(), engine::redact(cb.error()).c_str());
		return false;
	}
	std::uint64_t room_handle;
	{
		std::lock_guard<std::mutex> lock(impl_->mutex);
		adoptJoin(*impl_, cb.result(), handles);
		room_handle = impl_->room_handle.id();
	}
	handles = {};

	engine::registerRoom(room_handle, impl_->queue);
	impl_->queue->start(impl_);
	// No room event flows before this, and without it the engine closes the
	// room after a while.
	proto::FfiRequest ready;
	ready.mutable_ready_for_room_event()->set_room_handle(room_handle);
	if (!engine::request(ready))
		logf(LogWarning, "the engine did not take the room's event request");
	logf(LogInfo, "joined room '%s' at %s", impl_->name.c_str(), url.c_str());
	return true;
}

namespace engine_testing {

void setJoinWait(std::chrono::milliseconds wait)
{
	connect_wait_ms.store(wait.count());
}

} // namespace engine_testing

} // namespace livekit
