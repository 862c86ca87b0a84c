// hotsync serve: a sync host that is always there. It listens for Network
// HotSyncs, greets each handheld (the handshake and its user's name) and
// hands the connection to a worker process of its own, a `hotsync sync`
// that runs the HotSync in that user's folder; a crash or a hang of one
// HotSync touches no other, nor the service.
//
//   accept -> allowed peer? -> greeting (bounded time) -> user known and not
//   syncing, a worker free? -> worker (bounded time) -> one JSON log line
//
// Whatever is refused is refused promptly: a connection beyond the limit is
// closed at once, a handheld that cannot be served now is told its HotSync
// is cancelled.
#pragma once

#include <string>

namespace sormel::host {

// Serves until SIGTERM or SIGINT (SIGHUP reads the configuration again).
// The exit status of the command.
int RunService(const std::string& configPath);

}  // namespace sormel::host
