// The FastCGI gateway: every HTTP request becomes one FastCGI request in
// the Filter role (FCGI_FILTER, 3) on a new TCP connection to the
// application.
//
// Parameters: the CGI/1.1 set (GATEWAY_INTERFACE, REQUEST_METHOD,
// QUERY_STRING, REMOTE_ADDR, SERVER_NAME, SERVER_PORT, ...), one HTTP_*
// per request header (except "Proxy"), then, from the request path:
//   SCRIPT_NAME, PATH_INFO   the path split after its ".php" element
//                            ("^(.+\.php)(/?.+)$"); unsplit: the whole
//                            path and ""
//   DOCUMENT_URI             the whole path
//   SCRIPT_FILENAME          the data file (below), so PHP finds its script
//   FCGI_DATA_LAST_MOD       the data file's modification time, Unix seconds
//   FCGI_DATA_LENGTH         its size in bytes
// The data file is SCRIPT_NAME ("index.php" added when it ends in "/")
// inside `dir`, confined like every served name (Root); its content is the
// FCGI_DATA stream, the request body the FCGI_STDIN stream.
//
// Answers: the application's CGI output; 502 "failed to connect to
// FastCGI application" when it cannot be reached; 500 "failed to process
// request" for every other failure (no data file, a broken or silent
// application: kFastCGITimeout bounds the whole exchange).
//
// Thread safety: the handler may serve several requests at once; each
// request uses one extra task to send while it reads.
#pragma once

#include <chrono>
#include <string>

#include "executor/http_server.h"

namespace zenmar::executor {

// 60 s for one request's whole exchange with the application.
inline constexpr std::chrono::seconds kFastCGITimeout{60};

// app: "host:port" of the application; dir: the directory of data files.
Handler FastCGIGateway(std::string app, std::string dir, std::chrono::milliseconds timeout = kFastCGITimeout);

// SCRIPT_NAME and PATH_INFO of a request path.
std::pair<std::string, std::string> SplitScriptPath(const std::string& path);

}  // namespace zenmar::executor
