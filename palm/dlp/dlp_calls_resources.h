// The DLP calls of a resource database's resources, on an open
// database's handle: ReadResource (by index, or by type and id),
// WriteResource, DeleteResource. Each request beside its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm {

// DeleteResource flags.
inline constexpr uint8_t kDlpDeleteAllResources = 0x80;

struct ResourceResult {
  static constexpr DlpFunction kFunction = DlpFunction::kReadResource;
  FourCc type{};
  uint16_t id = 0;
  uint16_t index = 0;
  uint16_t size = 0;  // the resource's size as the handheld reports it
  std::vector<uint8_t> data;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.Four(v.type, "type");
    io.U16(v.id, "id");
    io.U16(v.index, "index");
    io.U16(v.size, "size");
    io.Rest(v.data);
  }
};

struct ReadResourceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kReadResource;
  using Result = ResourceResult;
  bool byType = false;  // argument 0x21 with type and id, else 0x20 with index
  uint8_t handle = 0;
  uint16_t index = 0;
  FourCc type{};
  uint16_t id = 0;
  uint16_t offset = 0;
  uint16_t maxBytes = kDlpReadToEnd;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.ArgById(v.byType);
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    if (v.byType) {
      io.Absent(v.index);
      io.Four(v.type, "type");
      io.U16(v.id, "id");
    } else {
      io.U16(v.index, "index");
      io.Absent(v.type);
      io.Absent(v.id);
    }
    io.U16(v.offset, "offset");
    io.U16(v.maxBytes, "byte count");  // kDlpReadToEnd: the whole resource
  }
};

struct WriteResourceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kWriteResource;
  using Result = NoResult;
  uint8_t handle = 0;
  FourCc type{};
  uint16_t id = 0;
  std::vector<uint8_t> data;  // at most 0xFFFF bytes

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.Pad8("padding");
    io.Four(v.type, "type");
    io.U16(v.id, "id");
    U16LengthAndData(io, v.data, "length", "resource data");
  }
};

struct DeleteResourceRequest {
  static constexpr DlpFunction kFunction = DlpFunction::kDeleteResource;
  using Result = NoResult;
  uint8_t handle = 0;
  uint8_t flags = 0;  // kDlpDeleteAllResources: every one, type and id unused
  FourCc type{};
  uint16_t id = 0;

  template <class Io, class Self>
  static void Fields(Io& io, Self& v) {
    io.Arg();
    io.U8(v.handle, "handle");
    io.U8(v.flags, "flags");
    io.Four(v.type, "type");
    io.U16(v.id, "id");
  }
};

}  // namespace sormel::palm
