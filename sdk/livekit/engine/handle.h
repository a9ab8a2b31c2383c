// Engine handles owned by the backend: each is dropped once, by its owner.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <vector>

namespace livekit::engine {

// One handle the engine handed out. Moved, never copied; dropped when its
// owner lets go of it. An empty one (id 0) owns nothing.
class Handle {
public:
	Handle() = default;
	explicit Handle(std::uint64_t id);
	Handle(Handle &&other) noexcept : id_(other.id_) { other.id_ = 0; }
	Handle &operator=(Handle &&other) noexcept;
	Handle(const Handle &) = delete;
	Handle &operator=(const Handle &) = delete;
	~Handle() { reset(); }

	std::uint64_t id() const { return id_; }
	explicit operator bool() const { return id_ != 0; }
	void reset();

private:
	std::uint64_t id_ = 0;
};

// Every handle a message carries, held from its arrival. What the backend
// keeps is claimed; the rest is dropped with the holder.
class Handles {
public:
	Handles() = default;
	explicit Handles(const google::protobuf::Message &message);
	// The handle with that id, or an empty one when the message had none.
	Handle claim(std::uint64_t id);

private:
	std::vector<Handle> held_;
};

} // namespace livekit::engine
