// Handlers on message types instead of bytes: the request parsed and the responses serialized
// here, for any message class with protobuf's ParseFromArray and SerializeToString (the
// transport itself stays free of protobuf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/h2/grpc_call.h"

namespace tfplugin::plugin::h2 {

// What a handler answers when the request bytes are not a message of the method's type; gRPC
// servers answer the same way.
inline GrpcStatus UnparsableRequest() {
  return {StatusCode::kInternal, "grpc: error unmarshalling request"};
}

template <typename Request>
bool ParseRequest(std::string_view bytes, Request* request) {
  return bytes.size() <= static_cast<size_t>(INT32_MAX) &&
         request->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

template <typename Request, typename Response>
void AddTypedUnary(MethodTable& methods, std::string path,
                   std::function<GrpcStatus(ServerCall&, const Request&, Response*)> handler) {
  methods.AddUnary(std::move(path),
                   [handler = std::move(handler)](ServerCall& call, std::string_view bytes,
                                                  std::string* out) -> GrpcStatus {
                     Request request;
                     if (!ParseRequest(bytes, &request)) return UnparsableRequest();
                     Response response;
                     GrpcStatus status = handler(call, request, &response);
                     if (status.ok() && !response.SerializeToString(out)) {
                       return {StatusCode::kInternal, "grpc: error while marshaling the response"};
                     }
                     return status;
                   });
}

// The handler writes each response with `write`, which is false once the client is gone.
template <typename Request, typename Response>
void AddTypedServerStreaming(
    MethodTable& methods, std::string path,
    std::function<GrpcStatus(ServerCall&, const Request&,
                             const std::function<bool(const Response&)>& write)>
        handler) {
  methods.AddServerStreaming(
      std::move(path),
      [handler = std::move(handler)](ServerCall& call, std::string_view bytes) -> GrpcStatus {
        Request request;
        if (!ParseRequest(bytes, &request)) return UnparsableRequest();
        return handler(call, request, [&call](const Response& response) {
          std::string out;
          return response.SerializeToString(&out) && call.Write(std::move(out));
        });
      });
}

}  // namespace tfplugin::plugin::h2
