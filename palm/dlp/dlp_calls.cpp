#include "palm/dlp/dlp_calls.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <span>

#include "base/coding.h"

namespace sormel::palm {
namespace {

constexpr uint8_t kArg0 = kDlpFirstArgId;
constexpr uint8_t kArg1 = kDlpFirstArgId + 1;

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

uint8_t Code(DlpFunction function) { return static_cast<uint8_t>(function); }

// Builds the data of one argument, field by field.
class ArgOut {
 public:
  explicit ArgOut(uint8_t id) { arg_.id = id; }
  ArgOut& U8(uint8_t value) {
    arg_.data.push_back(value);
    return *this;
  }
  ArgOut& U16(uint16_t value) {
    uint8_t bytes[2];
    WriteBe16(bytes, value);
    return Bytes(bytes);
  }
  ArgOut& U32(uint32_t value) {
    uint8_t bytes[4];
    WriteBe32(bytes, value);
    return Bytes(bytes);
  }
  ArgOut& Date(const DlpDateTime& value) {
    uint8_t bytes[kDlpDateTimeSize];
    WriteDlpDateTime(bytes, value);
    return Bytes(bytes);
  }
  ArgOut& Four(const FourCc& value) {
    for (char c : value) U8(static_cast<uint8_t>(c));
    return *this;
  }
  ArgOut& Bytes(std::span<const uint8_t> bytes) {
    arg_.data.insert(arg_.data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ArgOut& Text(const std::string& text) {  // with its NUL
    arg_.data.insert(arg_.data.end(), text.begin(), text.end());
    return U8(0);
  }
  DlpArg Take() { return std::move(arg_); }

 private:
  DlpArg arg_;
};

// Reads the fields of one argument. After the first field that runs past
// the end every read gives zero and Finish reports that field.
class ArgIn {
 public:
  explicit ArgIn(const DlpArg& arg) : data_(arg.data), id_(arg.id) {}

  uint8_t U8(const char* field) { return Have(1, field) ? data_[at_++] : 0; }
  uint16_t U16(const char* field) {
    if (!Have(2, field)) return 0;
    at_ += 2;
    return ReadBe16(data_.data() + at_ - 2);
  }
  uint32_t U32(const char* field) {
    if (!Have(4, field)) return 0;
    at_ += 4;
    return ReadBe32(data_.data() + at_ - 4);
  }
  DlpDateTime Date(const char* field) {
    if (!Have(kDlpDateTimeSize, field)) return {};
    at_ += kDlpDateTimeSize;
    return ReadDlpDateTime(data_.data() + at_ - kDlpDateTimeSize);
  }
  FourCc Four(const char* field) {
    FourCc out{};
    if (!Have(4, field)) return out;
    for (char& c : out) c = static_cast<char>(data_[at_++]);
    return out;
  }
  std::vector<uint8_t> Bytes(size_t size, const char* field) {
    if (!Have(size, field)) return {};
    at_ += size;
    return std::vector<uint8_t>(data_.begin() + static_cast<ptrdiff_t>(at_ - size),
                                data_.begin() + static_cast<ptrdiff_t>(at_));
  }
  std::vector<uint8_t> Rest() { return Bytes(data_.size() - std::min(at_, data_.size()), "data"); }
  // A NUL-terminated text of at most maxLength bytes before the NUL.
  std::string Text(const char* field, size_t maxLength) {
    if (!failure_.empty()) return {};
    const auto begin = data_.begin() + static_cast<ptrdiff_t>(at_);
    const auto nul = std::find(begin, data_.end(), uint8_t{0});
    if (nul == data_.end()) {
      failure_ = std::string(field) + " is not NUL-terminated";
      return {};
    }
    const size_t length = static_cast<size_t>(nul - begin);
    if (length > maxLength) {
      failure_ = std::string(field) + " of " + std::to_string(length) + " bytes, more than " +
                 std::to_string(maxLength);
      return {};
    }
    at_ += length + 1;
    return std::string(begin, nul);
  }
  // The bytes left (0 after a failure).
  size_t Left() const { return failure_.empty() ? data_.size() - at_ : 0; }
  void Fail(std::string what) {
    if (failure_.empty()) failure_ = std::move(what);
  }

  // Whether every field was there and nothing is left over.
  bool Finish(std::string* error) {
    if (failure_.empty() && at_ != data_.size()) {
      failure_ = std::to_string(data_.size() - at_) + " bytes after the last field";
    }
    if (failure_.empty()) return true;
    *error = "argument " + Hex2(id_) + " (" + std::to_string(data_.size()) + " bytes): " + failure_;
    return false;
  }

 private:
  bool Have(size_t size, const char* field) {
    if (!failure_.empty()) return false;
    if (data_.size() - at_ >= size) return true;
    failure_ = std::string("ends before ") + field + " at byte " + std::to_string(at_);
    return false;
  }

  const std::vector<uint8_t>& data_;
  uint8_t id_;
  size_t at_ = 0;
  std::string failure_;
};

std::string What(uint8_t function, bool request) {
  return std::string(DlpFunctionName(function)) + (request ? " request" : " result");
}

bool Prefix(bool ok, const std::string& what, std::string* error) {
  if (!ok) *error = what + ": " + *error;
  return ok;
}

bool FunctionIs(uint8_t function, std::initializer_list<DlpFunction> allowed, bool request,
                std::string* error) {
  for (DlpFunction f : allowed) {
    if (function == Code(f)) return true;
  }
  *error = std::string(request ? "request" : "response") + " of function " + Hex2(function) +
           " (" + DlpFunctionName(function) + "), expected " + DlpFunctionName(Code(*allowed.begin()));
  if (allowed.size() > 1) *error += " or the like";
  return false;
}

// The message's only argument, whose id must be one of `ids`.
const DlpArg* OnlyArg(const std::vector<DlpArg>& args, std::initializer_list<uint8_t> ids,
                      std::string* error) {
  if (args.size() != 1) {
    *error = std::to_string(args.size()) + " arguments, expected 1";
    return nullptr;
  }
  for (uint8_t id : ids) {
    if (args[0].id == id) return &args[0];
  }
  *error = "argument id " + Hex2(args[0].id) + ", expected " + Hex2(*ids.begin());
  return nullptr;
}

// Checks the request's function, takes its only argument (id 0x20) and
// hands it to `read`; errors carry the call's name.
template <typename Read>
bool ReadRequest(const DlpRequest& message, std::initializer_list<DlpFunction> allowed,
                 Read read, std::string* error) {
  if (!FunctionIs(message.function, allowed, true, error)) return false;
  const std::string what = What(message.function, true);
  const DlpArg* arg = OnlyArg(message.args, {kArg0}, error);
  if (arg == nullptr) return Prefix(false, what, error);
  ArgIn in(*arg);
  read(in);
  return Prefix(in.Finish(error), what, error);
}

template <typename Read>
bool ReadResult(const DlpResponse& message, std::initializer_list<DlpFunction> allowed,
                Read read, std::string* error) {
  if (!FunctionIs(message.function, allowed, false, error)) return false;
  const std::string what = What(message.function, false);
  if (message.error != kDlpErrNone) {
    *error = what + ": the call failed with error " + std::to_string(message.error) + " (" +
             DlpErrorText(message.error) + ")";
    return false;
  }
  const DlpArg* arg = OnlyArg(message.args, {kArg0}, error);
  if (arg == nullptr) return Prefix(false, what, error);
  ArgIn in(*arg);
  read(in);
  return Prefix(in.Finish(error), what, error);
}

DlpRequest Request(DlpFunction function, ArgOut arg) {
  DlpRequest out;
  out.function = Code(function);
  out.args.push_back(arg.Take());
  return out;
}

DlpResponse Response(DlpFunction function, ArgOut arg) {
  DlpResponse out;
  out.function = Code(function);
  out.args.push_back(arg.Take());
  return out;
}

}  // namespace

void WriteDlpDateTime(uint8_t* at, const DlpDateTime& value) {
  WriteBe16(at, value.year);
  at[2] = value.month;
  at[3] = value.day;
  at[4] = value.hour;
  at[5] = value.minute;
  at[6] = value.second;
  at[7] = value.padding;
}

DlpDateTime ReadDlpDateTime(const uint8_t* at) {
  return DlpDateTime{ReadBe16(at), at[2], at[3], at[4], at[5], at[6], at[7]};
}

DlpResponse BareResponse(DlpFunction function, uint16_t error) {
  DlpResponse out;
  out.function = Code(function);
  out.error = error;
  return out;
}

// ---- Requests ----

DlpRequest ToDlp(const EmptyRequest& request) {
  DlpRequest out;
  out.function = Code(request.function);
  return out;
}

bool FromDlp(const DlpRequest& message, EmptyRequest* out, std::string* error) {
  if (!FunctionIs(message.function, {DlpFunction::kReadUserInfo, DlpFunction::kOpenConduit},
                  true, error)) {
    return false;
  }
  if (!message.args.empty()) {
    *error = What(message.function, true) + ": " + std::to_string(message.args.size()) +
             " arguments, expected none";
    return false;
  }
  out->function = static_cast<DlpFunction>(message.function);
  return true;
}

DlpRequest ToDlp(const ReadSysInfoRequest& request) {
  if (!request.hostVersionGiven) return ToDlp(EmptyRequest{DlpFunction::kReadSysInfo});
  return Request(DlpFunction::kReadSysInfo,
                 std::move(ArgOut(kArg0).U16(request.hostDlpMajor).U16(request.hostDlpMinor)));
}

bool FromDlp(const DlpRequest& message, ReadSysInfoRequest* out, std::string* error) {
  if (message.function == Code(DlpFunction::kReadSysInfo) && message.args.empty()) {
    *out = ReadSysInfoRequest{false, 0, 0};
    return true;
  }
  return ReadRequest(
      message, {DlpFunction::kReadSysInfo},
      [out](ArgIn& in) {
        out->hostVersionGiven = true;
        out->hostDlpMajor = in.U16("host DLP major version");
        out->hostDlpMinor = in.U16("host DLP minor version");
      },
      error);
}

DlpRequest ToDlp(const ReadDbListRequest& request) {
  return Request(DlpFunction::kReadDbList, std::move(ArgOut(kArg0)
                                                         .U8(request.flags)
                                                         .U8(request.card)
                                                         .U16(request.startIndex)));
}

bool FromDlp(const DlpRequest& message, ReadDbListRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kReadDbList},
      [out](ArgIn& in) {
        out->flags = in.U8("flags");
        out->card = in.U8("card");
        out->startIndex = in.U16("start index");
      },
      error);
}

DlpRequest ToDlp(const OpenDbRequest& request) {
  return Request(DlpFunction::kOpenDb,
                 std::move(ArgOut(kArg0).U8(request.card).U8(request.mode).Text(request.name)));
}

bool FromDlp(const DlpRequest& message, OpenDbRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kOpenDb},
      [out](ArgIn& in) {
        out->card = in.U8("card");
        out->mode = in.U8("mode");
        out->name = in.Text("name", kDlpMaxDbName);
      },
      error);
}

DlpRequest ToDlp(const CreateDbRequest& request) {
  return Request(DlpFunction::kCreateDb, std::move(ArgOut(kArg0)
                                                       .Four(request.creator)
                                                       .Four(request.type)
                                                       .U8(request.card)
                                                       .U8(0)
                                                       .U16(request.attributes)
                                                       .U16(request.version)
                                                       .Text(request.name)));
}

bool FromDlp(const DlpRequest& message, CreateDbRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kCreateDb},
      [out](ArgIn& in) {
        out->creator = in.Four("creator");
        out->type = in.Four("type");
        out->card = in.U8("card");
        in.U8("padding");
        out->attributes = in.U16("attributes");
        out->version = in.U16("version");
        out->name = in.Text("name", kDlpMaxDbName);
      },
      error);
}

DlpRequest ToDlp(const CloseDbRequest& request) {
  if (request.all) return Request(DlpFunction::kCloseDb, ArgOut(kArg1));
  return Request(DlpFunction::kCloseDb, std::move(ArgOut(kArg0).U8(request.handle)));
}

bool FromDlp(const DlpRequest& message, CloseDbRequest* out, std::string* error) {
  if (!FunctionIs(message.function, {DlpFunction::kCloseDb}, true, error)) return false;
  const DlpArg* arg = OnlyArg(message.args, {kArg0, kArg1}, error);
  if (arg == nullptr) return Prefix(false, "CloseDB request", error);
  ArgIn in(*arg);
  out->all = arg->id == kArg1;
  out->handle = out->all ? 0 : in.U8("handle");
  return Prefix(in.Finish(error), "CloseDB request", error);
}

DlpRequest ToDlp(const DeleteDbRequest& request) {
  return Request(DlpFunction::kDeleteDb,
                 std::move(ArgOut(kArg0).U8(request.card).U8(0).Text(request.name)));
}

bool FromDlp(const DlpRequest& message, DeleteDbRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kDeleteDb},
      [out](ArgIn& in) {
        out->card = in.U8("card");
        in.U8("padding");
        out->name = in.Text("name", kDlpMaxDbName);
      },
      error);
}

DlpRequest ToDlp(const ReadBlockRequest& request) {
  return Request(request.function, std::move(ArgOut(kArg0)
                                                 .U8(request.handle)
                                                 .U8(0)
                                                 .U16(request.offset)
                                                 .U16(request.maxBytes)));
}

bool FromDlp(const DlpRequest& message, ReadBlockRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kReadAppBlock, DlpFunction::kReadSortBlock},
      [out, &message](ArgIn& in) {
        out->function = static_cast<DlpFunction>(message.function);
        out->handle = in.U8("handle");
        in.U8("padding");
        out->offset = in.U16("offset");
        out->maxBytes = in.U16("byte count");
      },
      error);
}

DlpRequest ToDlp(const WriteBlockRequest& request) {
  return Request(request.function, std::move(ArgOut(kArg0)
                                                 .U8(request.handle)
                                                 .U8(0)
                                                 .U16(static_cast<uint16_t>(request.data.size()))
                                                 .Bytes(request.data)));
}

bool FromDlp(const DlpRequest& message, WriteBlockRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kWriteAppBlock, DlpFunction::kWriteSortBlock},
      [out, &message](ArgIn& in) {
        out->function = static_cast<DlpFunction>(message.function);
        out->handle = in.U8("handle");
        in.U8("padding");
        const uint16_t length = in.U16("length");
        out->data = in.Bytes(length, "block data");
      },
      error);
}

DlpRequest ToDlp(const ReadRecordRequest& request) {
  ArgOut arg(request.byIndex ? kArg1 : kArg0);
  arg.U8(request.handle).U8(0);
  if (request.byIndex) {
    arg.U16(request.index);
  } else {
    arg.U32(request.recordId);
  }
  arg.U16(request.offset).U16(request.maxBytes);
  return Request(DlpFunction::kReadRecord, std::move(arg));
}

bool FromDlp(const DlpRequest& message, ReadRecordRequest* out, std::string* error) {
  if (!FunctionIs(message.function, {DlpFunction::kReadRecord}, true, error)) return false;
  const DlpArg* arg = OnlyArg(message.args, {kArg0, kArg1}, error);
  if (arg == nullptr) return Prefix(false, "ReadRecord request", error);
  ArgIn in(*arg);
  out->byIndex = arg->id == kArg1;
  out->handle = in.U8("handle");
  in.U8("padding");
  out->recordId = out->byIndex ? 0 : in.U32("record id");
  out->index = out->byIndex ? in.U16("index") : 0;
  out->offset = in.U16("offset");
  out->maxBytes = in.U16("byte count");
  return Prefix(in.Finish(error), "ReadRecord request", error);
}

DlpRequest ToDlp(const WriteRecordRequest& request) {
  return Request(DlpFunction::kWriteRecord, std::move(ArgOut(kArg0)
                                                          .U8(request.handle)
                                                          .U8(request.flags)
                                                          .U32(request.recordId)
                                                          .U8(request.attributes)
                                                          .U8(request.category)
                                                          .Bytes(request.data)));
}

bool FromDlp(const DlpRequest& message, WriteRecordRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kWriteRecord},
      [out](ArgIn& in) {
        out->handle = in.U8("handle");
        out->flags = in.U8("flags");
        out->recordId = in.U32("record id");
        out->attributes = in.U8("attributes");
        out->category = in.U8("category");
        out->data = in.Rest();
      },
      error);
}

DlpRequest ToDlp(const DeleteRecordRequest& request) {
  return Request(DlpFunction::kDeleteRecord, std::move(ArgOut(kArg0)
                                                           .U8(request.handle)
                                                           .U8(request.flags)
                                                           .U32(request.recordId)));
}

bool FromDlp(const DlpRequest& message, DeleteRecordRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kDeleteRecord},
      [out](ArgIn& in) {
        out->handle = in.U8("handle");
        out->flags = in.U8("flags");
        out->recordId = in.U32("record id");
      },
      error);
}

DlpRequest ToDlp(const HandleRequest& request) {
  return Request(request.function, std::move(ArgOut(kArg0).U8(request.handle)));
}

bool FromDlp(const DlpRequest& message, HandleRequest* out, std::string* error) {
  return ReadRequest(
      message,
      {DlpFunction::kCleanUpDatabase, DlpFunction::kResetSyncFlags, DlpFunction::kReadOpenDbInfo,
       DlpFunction::kReadNextModifiedRecord},
      [out, &message](ArgIn& in) {
        out->function = static_cast<DlpFunction>(message.function);
        out->handle = in.U8("handle");
      },
      error);
}

DlpRequest ToDlp(const AddSyncLogEntryRequest& request) {
  return Request(DlpFunction::kAddSyncLogEntry, std::move(ArgOut(kArg0).Text(request.text)));
}

bool FromDlp(const DlpRequest& message, AddSyncLogEntryRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kAddSyncLogEntry},
      [out](ArgIn& in) { out->text = in.Text("text", kDlpMaxLogText); }, error);
}

DlpRequest ToDlp(const EndOfSyncRequest& request) {
  return Request(DlpFunction::kEndOfSync, std::move(ArgOut(kArg0).U16(request.status)));
}

bool FromDlp(const DlpRequest& message, EndOfSyncRequest* out, std::string* error) {
  return ReadRequest(
      message, {DlpFunction::kEndOfSync},
      [out](ArgIn& in) { out->status = in.U16("status"); }, error);
}

// ---- Results ----

DlpResponse ToDlp(const UserInfo& result) {
  ArgOut arg(kArg0);
  arg.U32(result.userId).U32(result.viewerId).U32(result.lastSyncPc);
  arg.Date(result.lastGoodSync).Date(result.lastSync);
  arg.U8(static_cast<uint8_t>(result.userName.empty() ? 0 : result.userName.size() + 1));
  arg.U8(static_cast<uint8_t>(result.password.size()));
  if (!result.userName.empty()) arg.Text(result.userName);
  arg.Bytes(result.password);
  return Response(DlpFunction::kReadUserInfo, std::move(arg));
}

bool FromDlp(const DlpResponse& message, UserInfo* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kReadUserInfo},
      [out](ArgIn& in) {
        out->userId = in.U32("user id");
        out->viewerId = in.U32("viewer id");
        out->lastSyncPc = in.U32("last sync PC");
        out->lastGoodSync = in.Date("last good sync date");
        out->lastSync = in.Date("last sync date");
        const uint8_t nameLength = in.U8("name length");
        const uint8_t passwordLength = in.U8("password length");
        out->userName.clear();
        if (nameLength > 0) {
          const size_t before = in.Left();
          out->userName = in.Text("user name", kDlpMaxUserName);
          if (before - in.Left() != nameLength) {
            in.Fail("user name length " + std::to_string(nameLength) + " does not match its NUL");
          }
        }
        out->password = in.Bytes(passwordLength, "password");
      },
      error);
}

DlpResponse ToDlp(const SysInfo& result) {
  DlpResponse out = Response(DlpFunction::kReadSysInfo,
                             std::move(ArgOut(kArg0)
                                           .U32(result.romVersion)
                                           .U32(result.locale)
                                           .U8(0)
                                           .U8(static_cast<uint8_t>(result.productId.size()))
                                           .Bytes(result.productId)));
  if (result.versionsGiven) {
    out.args.push_back(ArgOut(kArg1)
                           .U16(result.dlpMajor)
                           .U16(result.dlpMinor)
                           .U16(result.compatibleMajor)
                           .U16(result.compatibleMinor)
                           .U32(result.maxRecordSize)
                           .Take());
  }
  return out;
}

bool FromDlp(const DlpResponse& message, SysInfo* out, std::string* error) {
  if (!FunctionIs(message.function, {DlpFunction::kReadSysInfo}, false, error)) return false;
  const std::string what = "ReadSysInfo result";
  if (message.error != kDlpErrNone) {
    *error = what + ": the call failed with error " + std::to_string(message.error) + " (" +
             DlpErrorText(message.error) + ")";
    return false;
  }
  const size_t count = message.args.size();
  if (count < 1 || count > 2 || message.args[0].id != kArg0 ||
      (count == 2 && message.args[1].id != kArg1)) {
    *error = what + ": expected argument 0x20 and perhaps 0x21, got " + std::to_string(count) +
             " arguments";
    return false;
  }
  ArgIn first(message.args[0]);
  out->romVersion = first.U32("ROM version");
  out->locale = first.U32("locale");
  first.U8("padding");
  const uint8_t productLength = first.U8("product id length");
  out->productId = first.Bytes(productLength, "product id");
  if (!first.Finish(error)) return Prefix(false, what, error);
  out->versionsGiven = count == 2;
  if (out->versionsGiven) {
    ArgIn second(message.args[1]);
    out->dlpMajor = second.U16("DLP major version");
    out->dlpMinor = second.U16("DLP minor version");
    out->compatibleMajor = second.U16("compatible major version");
    out->compatibleMinor = second.U16("compatible minor version");
    out->maxRecordSize = second.U32("largest record size");
    if (!second.Finish(error)) return Prefix(false, what, error);
  }
  return true;
}

DlpResponse ToDlp(const DbList& result) {
  ArgOut arg(kArg0);
  arg.U16(result.lastIndex).U8(result.flags).U8(static_cast<uint8_t>(result.databases.size()));
  for (const DbInfo& db : result.databases) {
    size_t size = kDlpDbInfoFixedSize + db.name.size() + 1;
    const bool pad = size % 2 != 0;
    size += pad ? 1 : 0;
    arg.U8(static_cast<uint8_t>(size)).U8(db.miscFlags).U16(db.attributes);
    arg.Four(db.type).Four(db.creator).U16(db.version).U32(db.modificationNumber);
    arg.Date(db.created).Date(db.modified).Date(db.backedUp).U16(db.index).Text(db.name);
    if (pad) arg.U8(0);
  }
  return Response(DlpFunction::kReadDbList, std::move(arg));
}

bool FromDlp(const DlpResponse& message, DbList* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kReadDbList},
      [out](ArgIn& in) {
        out->lastIndex = in.U16("last index");
        out->flags = in.U8("flags");
        const uint8_t count = in.U8("count");
        out->databases.clear();
        for (uint8_t i = 0; i < count && in.Left() > 0; ++i) {
          const size_t before = in.Left();
          const uint8_t size = in.U8("entry size");
          if (size < kDlpDbInfoFixedSize + 1 || size > before) {
            in.Fail("entry " + std::to_string(i) + " has size " + std::to_string(size) + " with " +
                    std::to_string(before) + " bytes left");
            return;
          }
          DbInfo& db = out->databases.emplace_back();
          db.miscFlags = in.U8("misc flags");
          db.attributes = in.U16("attributes");
          db.type = in.Four("type");
          db.creator = in.Four("creator");
          db.version = in.U16("version");
          db.modificationNumber = in.U32("modification number");
          db.created = in.Date("creation date");
          db.modified = in.Date("modification date");
          db.backedUp = in.Date("backup date");
          db.index = in.U16("index");
          db.name = in.Text("name", kDlpMaxDbName);
          const size_t used = before - in.Left();
          if (used > size) {
            in.Fail("entry " + std::to_string(i) + "'s name runs past its size " +
                    std::to_string(size));
            return;
          }
          in.Bytes(size - used, "entry padding");
        }
        if (out->databases.size() != count) {
          in.Fail(std::to_string(count) + " entries announced, " +
                  std::to_string(out->databases.size()) + " present");
        }
      },
      error);
}

DlpResponse ToDlp(const DbHandleResult& result) {
  return Response(result.function, std::move(ArgOut(kArg0).U8(result.handle)));
}

bool FromDlp(const DlpResponse& message, DbHandleResult* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kOpenDb, DlpFunction::kCreateDb},
      [out, &message](ArgIn& in) {
        out->function = static_cast<DlpFunction>(message.function);
        out->handle = in.U8("handle");
      },
      error);
}

DlpResponse ToDlp(const BlockResult& result) {
  return Response(result.function, std::move(ArgOut(kArg0).U16(result.size).Bytes(result.data)));
}

bool FromDlp(const DlpResponse& message, BlockResult* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kReadAppBlock, DlpFunction::kReadSortBlock},
      [out, &message](ArgIn& in) {
        out->function = static_cast<DlpFunction>(message.function);
        out->size = in.U16("block size");
        out->data = in.Rest();
      },
      error);
}

DlpResponse ToDlp(const RecordResult& result) {
  return Response(result.function, std::move(ArgOut(kArg0)
                                                 .U32(result.recordId)
                                                 .U16(result.index)
                                                 .U16(result.size)
                                                 .U8(result.attributes)
                                                 .U8(result.category)
                                                 .Bytes(result.data)));
}

bool FromDlp(const DlpResponse& message, RecordResult* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kReadRecord, DlpFunction::kReadNextModifiedRecord},
      [out, &message](ArgIn& in) {
        out->function = static_cast<DlpFunction>(message.function);
        out->recordId = in.U32("record id");
        out->index = in.U16("index");
        out->size = in.U16("size");
        out->attributes = in.U8("attributes");
        out->category = in.U8("category");
        out->data = in.Rest();
      },
      error);
}

DlpResponse ToDlp(const WriteRecordResult& result) {
  return Response(DlpFunction::kWriteRecord, std::move(ArgOut(kArg0).U32(result.recordId)));
}

bool FromDlp(const DlpResponse& message, WriteRecordResult* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kWriteRecord},
      [out](ArgIn& in) { out->recordId = in.U32("record id"); }, error);
}

DlpResponse ToDlp(const OpenDbInfo& result) {
  return Response(DlpFunction::kReadOpenDbInfo, std::move(ArgOut(kArg0).U16(result.recordCount)));
}

bool FromDlp(const DlpResponse& message, OpenDbInfo* out, std::string* error) {
  return ReadResult(
      message, {DlpFunction::kReadOpenDbInfo},
      [out](ArgIn& in) { out->recordCount = in.U16("record count"); }, error);
}

}  // namespace sormel::palm
