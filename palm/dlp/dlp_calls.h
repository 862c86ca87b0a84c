// The DLP calls a desktop makes of a Palm OS handheld (the databases, their
// records and resources, the user, the clock, the cards, preferences and
// network sync settings), as typed requests and results, and their
// conversion to and from the generic messages of dlp.h. The desktop builds
// a request with Encode and reads the answer with DecodeAnswer; the
// handheld side reads the request with DecodeRequest and builds the answer
// with EncodeAnswer.
//
// The calls are declared by family, each request beside its result (see
// dlp_fields.h for how a type lays out its arguments); this header gathers
// them and declares their conversions.
#pragma once

#include <string>

#include "palm/dlp/dlp.h"
#include "palm/dlp/dlp_calls_database.h"
#include "palm/dlp/dlp_calls_records.h"
#include "palm/dlp/dlp_calls_resources.h"
#include "palm/dlp/dlp_calls_settings.h"
#include "palm/dlp/dlp_calls_system.h"
#include "palm/dlp/dlp_fields.h"

namespace sormel::palm {

// ---- Conversions ----
// Building gives the message of a request or result as given. Reading
// checks the function, the argument ids and count, each argument's size
// (exactly that of its fields, or at least it where data follows) and the
// limits (NUL-terminated names of at most kDlpMaxDbName bytes, ...), and
// gives false with *error saying what is wrong ("OpenDB request: argument
// 0x20 (5 bytes): name is not NUL-terminated") on a malformed message. A
// result is read from a response whose error word is kDlpErrNone; a failed
// call's response has no result, and reading it gives false ("OpenDB
// result: the call failed with error 5 (not found)").
//
// Defined for every request type above (DecodeAnswer and EncodeAnswer for
// those with a Result): a request is built and read as its own type, and
// its answer is read and built as that request's Result and must be of the
// request's function, so that a call and its answer cannot drift apart. A
// result type that answers several functions (DbHandleResult, RecordResult,
// ...) is expected "or the like" in the text of an answer of another
// function ("response of function 0x19 (CloseDB), expected OpenDB or the
// like").
template <class Request>
DlpRequest Encode(const Request& request);
// The same into *out, over the message there: the memory of its arguments
// is reused, so that a desktop making many calls builds each without new
// memory once its messages have grown to their size.
template <class Request>
void Encode(const Request& request, DlpRequest* out);
template <class Request>
bool DecodeRequest(const DlpRequest& message, Request* out, std::string* error);
template <class Request>
DlpResponse EncodeAnswer(const Request& request, const typename Request::Result& result);
template <class Request>
bool DecodeAnswer(const DlpResponse& message, typename Request::Result* out, std::string* error);

// The answer of a call that failed, or of one whose success carries no
// result (CloseDB, DeleteDB, WriteAppBlock, DeleteRecord, ...).
DlpResponse BareResponse(DlpFunction function, uint16_t error);

}  // namespace sormel::palm
