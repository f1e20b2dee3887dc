// SPDX-License-Identifier: Apache-2.0
#include "platform/wire/frame_reader.h"

namespace quarnel {

void FrameReader::giveBack(InputBuffer* scratch) {
    if (!lent_) return;
    InputBuffer rest;
    if (pending() != 0) {
        rest.reserve(pending());
        rest.assign(in_.begin() + static_cast<ptrdiff_t>(used_), in_.end());
    }
    in_.swap(*scratch);
    in_.swap(rest);
    used_ = 0;
    lent_ = false;
}

void FrameReader::append(const uint8_t* data, size_t size) {
    compact(wire::kKeepBuffer);
    in_.insert(in_.end(), data, data + size);
}

status_t FrameReader::next(wire::FrameView* frame, const uint8_t** bytes, size_t* size) {
    size_t consumed = 0;
    const status_t decoded = wire::nextFrame(in_.data() + used_, in_.size() - used_, frame, &consumed);
    if (decoded != OK) return decoded;
    if (bytes != nullptr) *bytes = in_.data() + used_;
    if (size != nullptr) *size = consumed;
    used_ += consumed;
    return OK;
}

status_t FrameReader::peek(wire::FrameView* frame) const {
    size_t consumed = 0;
    return wire::nextFrame(in_.data() + used_, in_.size() - used_, frame, &consumed);
}

void FrameReader::compact(size_t keep) {
    if (used_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(used_));
        used_ = 0;
    }
    if (in_.empty() && in_.capacity() > keep) InputBuffer().swap(in_);
}

void FrameReader::clear() {
    // The memory stays until the next compact(): a frame taken may still
    // be in use by whoever called clear().
    in_.clear();
    used_ = 0;
}

void FrameReader::growTo(size_t size) {
    if (size > in_.capacity()) {
        // Exactly the room asked for: the capacity is what the peer costs.
        InputBuffer grown;
        grown.reserve(size);
        grown.assign(in_.begin(), in_.end());
        in_.swap(grown);
    }
    in_.resize(size);
}

}  // namespace quarnel
