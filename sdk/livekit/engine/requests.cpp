// The requests a remote publication makes of the engine: subscription,
// enabling at the server, video quality.
#include "room.h"

namespace livekit {

namespace proto = engine::proto;
using engine::logf;
using engine::LogWarning;

namespace {

// A request about one publication, made with the room's lock held so that
// its handle stays valid; nothing once the room is left or the publication
// gone. The engine answers at once and does the work on its own threads.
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
	fill(req, handle->second.id(), *remote);
	if (!engine::request(req))
		logf(LogWarning, "the engine refused a request for '%s' track %s", identity.c_str(), sid.c_str());
}

void fillEnabled(proto::FfiRequest &req, std::uint64_t handle, bool enabled)
{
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
				   });
	};
	requests.enable = [weak, identity, sid](bool enabled) {
		publicationRequest(weak, identity, sid,
				   [&](proto::FfiRequest &req, std::uint64_t handle, Remote &remote) {
					   if (enabled)
						   remote.disabled.erase(sid);
					   else
						   remote.disabled.insert(sid);
					   fillEnabled(req, handle, enabled);
				   });
	};
	requests.quality = [weak, identity, sid](VideoQuality quality) {
		publicationRequest(weak, identity, sid, [&](proto::FfiRequest &req, std::uint64_t handle, Remote &) {
			auto *r = req.mutable_set_remote_track_publication_quality();
			r->set_track_publication_handle(handle);
			r->set_quality(static_cast<proto::VideoQuality>(quality));
		});
	};
	publication->setRequests(std::move(requests));
}

} // namespace livekit
