#include "file_scheme.h"

#include "app_context.h"
#include "cloud/file_stream.h"

namespace tovel {

namespace {
const std::string kAppOrigin = std::string(kAppScheme) + "://localhost";
}  // namespace

void register_file_stream_scheme(desktop::Application& desktop, App& app) {
  App* a = &app;
  desktop.register_scheme(kFileStreamScheme, [a](const desktop::SchemeRequest& req,
                                                 std::shared_ptr<desktop::SchemeResponder> out) {
    StreamRequest request{req.method, req.uri, std::nullopt};
    if (auto it = req.headers.find("range"); it != req.headers.end()) request.range = it->second;
    a->runtime().spawn_blocking([a, request = std::move(request), out = std::move(out)] {
      StreamResponse r = serve_file_stream(*a, request);
      std::string mime;
      std::map<std::string, std::string> headers;
      for (auto& [k, v] : r.headers) {
        if (k == "content-type") {
          mime = v;  // the framework sends the type itself
        } else {
          headers[k] = v;
        }
      }
      // The program's own pages (main and chip windows) may read the bytes
      // and the range headers of an answer; no other origin may.
      headers["access-control-allow-origin"] = kAppOrigin;
      headers["access-control-expose-headers"] = "content-range, content-length, accept-ranges";
      out->respond(r.status, std::move(mime), std::move(headers), std::vector<std::uint8_t>(r.body.begin(), r.body.end()));
    });
  });
}

}  // namespace tovel
