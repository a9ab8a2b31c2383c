// The requests a remote publication makes of the engine: subscription,
// enabling at the server, video quality.
#include "room.h"

#include <livekit/engine_testing.h>

#include <atomic>

namespace livekit {

namespace proto = engine::proto;
using engine::logf;
using engine::LogWarning;

namespace {

std::atomic<std::uint64_t> enable_requests{0};

// A request about one publication, made with the room's lock held so that
// its handle stays valid; nothing once the room is left or the publication
// gone, or when fill says there is nothing to ask. The engine answers at once
// and does the work on its own threads.
template<typename Fill>
void publicationRequest(const std::weak_ptr<Room::Impl> &weak, const std::string &identity, const std::string &sid,
			Fill fill)
{
	auto impl = weak.lock();
	if (!impl)
		return;
	std::lock_guard<std::mutex> lock(impl->mutex);
	auto *remote = impl->findRemote(identity);
	if (impl->phase != Room::Impl::Phase::Joined || !remote)
		return;
	auto handle = remote->publications.find(sid);
	if (handle == remote->publications.end())
		return;
	proto::FfiRequest req;
	if (!fill(req, handle->second.id(), *remote))
		return;
	if (!engine::request(req))
		logf(LogWarning, "the engine refused a request for '%s' track %s", identity.c_str(), sid.c_str());
}

void fillEnabled(proto::FfiRequest &req, std::uint64_t handle, bool enabled)
{
	enable_requests.fetch_add(1);
	auto *r = req.mutable_enable_remote_track_publication();
	r->set_track_publication_handle(handle);
	r->set_enabled(enabled);
}

} // namespace

void Room::Impl::keepDisabled(Remote &remote, const std::string &sid)
{
	auto handle = remote.publications.find(sid);
	if (!remote.disabled.count(sid) || handle == remote.publications.end())
		return;
	proto::FfiRequest req;
	fillEnabled(req, handle->second.id(), false);
	if (!engine::request(req))
		logf(LogWarning, "the engine refused a request for '%s' track %s",
		     remote.participant->identity().c_str(), sid.c_str());
}

void Room::Impl::attachRequests(const std::string &identity, const std::shared_ptr<RemoteTrackPublication> &publication)
{
	const std::weak_ptr<Impl> weak = self;
	const std::string sid = publication->sid();
	RemoteTrackPublication::Requests requests;
	requests.subscribe = [weak, identity, sid](bool subscribed) {
		publicationRequest(weak, identity, sid,
				   [&](proto::FfiRequest &req, std::uint64_t handle, Remote &remote) {
					   if (!subscribed)
						   remote.disabled.erase(sid);
					   auto *r = req.mutable_set_subscribed();
					   r->set_subscribe(subscribed);
					   r->set_publication_handle(handle);
					   return true;
				   });
	};
	requests.enable = [weak, identity, sid](bool enabled) {
		publicationRequest(weak, identity, sid,
				   [&](proto::FfiRequest &req, std::uint64_t handle, Remote &remote) {
					   // The engine starts every subscription enabled. Its
					   // set_enabled reads the track twice and aborts the
					   // process when the track goes in between (a room
					   // deleted while a guest was bound again): it is asked
					   // only to undo what this client disabled.
					   if (enabled && !remote.disabled.erase(sid))
						   return false;
					   if (!enabled)
						   remote.disabled.insert(sid);
					   fillEnabled(req, handle, enabled);
					   return true;
				   });
	};
	requests.quality = [weak, identity, sid](VideoQuality quality) {
		publicationRequest(weak, identity, sid, [&](proto::FfiRequest &req, std::uint64_t handle, Remote &) {
			auto *r = req.mutable_set_remote_track_publication_quality();
			r->set_track_publication_handle(handle);
			r->set_quality(static_cast<proto::VideoQuality>(quality));
			return true;
		});
	};
	publication->setRequests(std::move(requests));
}

std::uint64_t engine_testing::enableRequests()
{
	return enable_requests.load();
}

} // namespace livekit
