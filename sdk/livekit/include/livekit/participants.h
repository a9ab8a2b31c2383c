// The participants of a room and their publications.
#pragma once

#include <livekit/tracks.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace livekit {

class Participant {
public:
	Participant(std::string sid, std::string identity, std::string name);
	virtual ~Participant();
	std::string sid() const;
	std::string identity() const;
	std::string name() const;
	std::string metadata() const;

	// Stand-in internals, written by the local server.
	void setName(std::string name);
	void setMetadata(std::string metadata);

private:
	struct State;
	std::unique_ptr<State> state_;
};

class RemoteParticipant : public Participant {
public:
	// Pairs of track sid and publication, in the order of publication. Not
	// keyed by sid: real sids are random text.
	using PublicationMap = std::vector<std::pair<std::string, std::shared_ptr<RemoteTrackPublication>>>;

	RemoteParticipant(std::string sid, std::string identity, std::string name);
	~RemoteParticipant() override;

	// A snapshot in publication order: the remote side may publish and
	// unpublish at any time.
	PublicationMap trackPublications() const;
	std::shared_ptr<RemoteTrackPublication> trackPublication(const std::string &sid) const;

	// Backend internals. A publication of a sid already present replaces it
	// in place.
	void addPublication(std::shared_ptr<RemoteTrackPublication> publication);
	std::shared_ptr<RemoteTrackPublication> removePublication(const std::string &sid);

private:
	struct Publications;
	std::unique_ptr<Publications> publications_;
};

class LocalParticipant : public Participant {
public:
	using Participant::Participant;
};

} // namespace livekit
