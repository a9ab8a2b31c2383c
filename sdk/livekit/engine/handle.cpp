// The handle type and the count of handles held, for the tests.
#include "handle.h"

#include "engine.h"

#include <livekit/engine_testing.h>

#include <algorithm>
#include <atomic>

namespace livekit::engine {

namespace {

// Walks a protobuf message by reflection and takes ownership of the engine handle ids set in it,
// so an id nobody claims is dropped with its holder. The counter rises when a Handle is built from
// a nonzero id and falls in reset; moving an id between Handles leaves it unchanged.
std::atomic<std::int64_t> outstanding{0};

void collect(const google::protobuf::Message &message, std::vector<std::uint64_t> &out)
{
	const auto *descriptor = message.GetDescriptor();
	const auto *reflection = message.GetReflection();
	if (descriptor->full_name() == "nerla_livekit.engine.FfiOwnedHandle") {
		const auto *id = descriptor->FindFieldByNumber(1);
		if (id && reflection->HasField(message, id))
			out.push_back(reflection->GetUInt64(message, id));
		return;
	}
	// ListFields yields only fields that are set, so the recursion ends at absent submessages.
	std::vector<const google::protobuf::FieldDescriptor *> fields;
	reflection->ListFields(message, &fields);
	for (const auto *field : fields) {
		if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
			continue;
		if (field->is_repeated()) {
			int n = reflection->FieldSize(message, field);
			for (int i = 0; i < n; i++)
				collect(reflection->GetRepeatedMessage(message, field, i), out);
		} else {
			collect(reflection->GetMessage(message, field), out);
		}
	}
}

} // namespace

Handle::Handle(std::uint64_t id) : id_(id)
{
	if (id_)
		outstanding.fetch_add(1);
}

Handle &Handle::operator=(Handle &&other) noexcept
{
	// Without this check, assigning a handle to itself would drop it.
	if (this != &other) {
		reset();
		id_ = other.id_;
		other.id_ = 0;
	}
	return *this;
}

void Handle::reset()
{
	if (!id_)
		return;
	dropHandle(id_);
	id_ = 0;
	outstanding.fetch_sub(1);
}

Handles::Handles(const google::protobuf::Message &message)
{
	std::vector<std::uint64_t> ids;
	collect(message, ids);
	held_.reserve(ids.size());
	for (auto id : ids)
		held_.emplace_back(id);
}

Handle Handles::claim(std::uint64_t id)
{
	// Id 0 matches nothing, so a field left unset claims an empty handle.
	auto it = std::find_if(held_.begin(), held_.end(), [id](const Handle &h) { return id && h.id() == id; });
	if (it == held_.end())
		return {};
	// Moved out before the erase, which would otherwise drop the handle being returned.
	Handle claimed = std::move(*it);
	held_.erase(it);
	return claimed;
}

} // namespace livekit::engine

namespace livekit::engine_testing {

std::int64_t outstandingHandles()
{
	return engine::outstanding.load();
}

} // namespace livekit::engine_testing
