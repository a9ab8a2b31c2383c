// A room over the engine: its model of the remote side, the handles it
// holds, its frame callbacks. Shared by the room's files: the join
// (join.cpp), the event decoding (decode.cpp), the streams (streams.cpp), the
// publications' requests (requests.cpp) and the room itself (room.cpp).
#pragma once

#include "engine.h"

#include "common/delegate_dispatch.h"
#include "common/locked.h"

#include <map>
#include <set>
#include <utility>

namespace livekit {

using TrackKey = std::pair<std::string, std::string>; // participant identity, track sid

struct Room::Impl {
	struct TrackEntry {
		engine::Handle handle; // the subscribed track, for streams
		std::shared_ptr<RemoteTrack> track;
	};
	// Members in the order their handles go: tracks, publications, the
	// participant.
	struct Remote {
		std::shared_ptr<RemoteParticipant> participant;
		engine::Handle handle;
		std::map<std::string, engine::Handle> publications; // for their requests, by sid
		std::map<std::string, std::uint32_t> channels;      // published audio, by sid
		std::map<std::string, TrackEntry> tracks;           // subscribed, by sid
		// Publications the client disabled while subscribing or subscribed:
		// the engine starts each subscription enabled, so they are disabled
		// again once it begins. Letting go of one forgets it.
		std::set<std::string> disabled;
	};
	// A frame callback for one track, with its thread; the engine's stream
	// behind it comes and goes with the track's subscription.
	struct Binding {
		std::shared_ptr<engine::MediaSink> sink;
		VideoBufferType format = VideoBufferType::RGBA;
		engine::Handle stream;
	};
	enum class Phase { Idle, Joined, Left };

	Room *owner = nullptr;
	std::weak_ptr<Impl> self; // for the publications' requests

	mutable std::mutex mutex; // the model and the bindings
	Phase phase = Phase::Idle;
	engine::Handle room_handle;
	std::string name;
	std::string metadata;
	std::vector<Remote> remotes; // in order of arrival
	std::map<TrackKey, Binding> video;
	std::map<TrackKey, Binding> audio;

	detail::DelegateSlot delegate;

	// Its thread holds the Impl, so that a room destroyed from one of its own
	// handlers leaves a valid Impl until the handler has ended. Events it does
	// not deliver take their handles with them.
	std::shared_ptr<engine::RoomQueue> queue =
		std::make_shared<engine::RoomQueue>(0, [this](engine::RoomItem &item) { handle(item); });
	bool failed = false; // the engine has panicked; event thread only

	Remote *findRemote(const std::string &identity);
	const Remote *findRemote(const std::string &identity) const;

	// room.cpp. On the event thread.
	void handle(engine::RoomItem &item);
	void deliver(const detail::Dispatch &dispatch);
	// With `mutex` held: lets go of every engine handle of the room.
	void releaseHandles();
	// requests.cpp
	void attachRequests(const std::string &identity, const std::shared_ptr<RemoteTrackPublication> &publication);
	// With `mutex` held, once a publication's subscription has begun: a
	// disable asked for before it is asked again.
	void keepDisabled(Remote &remote, const std::string &sid);

	// decode.cpp. Brings the model up to date with one engine event, in the
	// engine's order, and says what to tell the delegate.
	detail::Dispatch apply(engine::RoomItem &item);
	// With `mutex` held. The publication's handle is claimed for its requests.
	void addPublication(Remote &remote, const engine::proto::OwnedTrackPublication &owned,
			    engine::Handles &handles);

	// streams.cpp, with `mutex` held. A stream is made from the subscribed
	// track itself, so a callback set after the subscription gets frames too.
	void openStream(const TrackKey &key, Binding &binding, bool is_video);
	static void closeStream(Binding &binding);
	void openStreamsOf(const std::string &identity);
	// Every stream of the participant, or of one track when `track_sid` is set.
	void closeStreams(const std::string &identity, const std::string &track_sid);
	void closeAllStreams();
	// Stops the media threads of every binding; outside `mutex`, since a
	// running callback may call into the room.
	void stopSinks();

private:
	detail::Dispatch applyLocked(const engine::proto::RoomEvent &event, engine::Handles &handles);
	detail::Dispatch participantConnected(const engine::proto::ParticipantConnected &m, engine::Handles &handles);
	detail::Dispatch participantDisconnected(const engine::proto::ParticipantDisconnected &m);
	detail::Dispatch trackSubscribed(const engine::proto::TrackSubscribed &m, engine::Handles &handles);
	detail::Dispatch trackUnsubscribed(const engine::proto::TrackUnsubscribed &m);
	detail::Dispatch remoteChanged(const engine::proto::RoomEvent &event, engine::Handles &handles);
	template<typename Message, typename Change>
	detail::Dispatch forRemote(const Message &m, Change change);
	template<typename Message>
	detail::Dispatch muteEvent(const Message &message, bool muted);
};

} // namespace livekit
