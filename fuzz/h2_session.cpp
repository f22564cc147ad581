// One plugin connection as the peer writes it: the bytes after TLS, fed to a session in pieces
// (the first byte picks their size), with every unary and server-streaming handler run at once
// on the I/O side as it starts. Whatever the bytes, the session must neither crash nor block:
// such a handler starts only once its request message is there, so its read returns at once.
#include "plugin/h2/h2_session.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/h2/grpc_call.h"

namespace {

namespace h2 = tfplugin::plugin::h2;

class InlineHost final : public h2::CallHost, public h2::CallObserver {
 public:
  void StartCall(std::shared_ptr<h2::ServerCall> call,
                 const h2::StreamingHandler* handler) override {
    if (call->method() == "/f.S/Bidi") {
      kept_.push_back(std::move(call));  // would block on its reads: it waits, unrun
      return;
    }
    call->Finish((*handler)(*call));
  }
  void CallChanged(std::shared_ptr<h2::ServerCall> call) override {
    changed_.push_back(std::move(call));
  }

  std::vector<std::shared_ptr<h2::ServerCall>> TakeChanged() { return std::move(changed_); }
  void FinishKept() {
    for (auto& call : kept_) call->Finish(h2::GrpcStatus::Ok());
    kept_.clear();
  }

 private:
  std::vector<std::shared_ptr<h2::ServerCall>> kept_;
  std::vector<std::shared_ptr<h2::ServerCall>> changed_;
};

const h2::MethodTable& Methods() {
  static const h2::MethodTable* methods = [] {
    auto* table = new h2::MethodTable;
    table->AddUnary("/f.S/Unary",
                    [](h2::ServerCall&, std::string_view request, std::string* response) {
                      *response = request;
                      return h2::GrpcStatus::Ok();
                    });
    table->AddServerStreaming("/f.S/Stream", [](h2::ServerCall& call, std::string_view request) {
      call.Write(std::string(request));
      call.Write("");
      return h2::GrpcStatus{h2::StatusCode::kAborted, "done"};
    });
    table->AddBidiStreaming("/f.S/Bidi", [](h2::ServerCall&) { return h2::GrpcStatus::Ok(); });
    return table;
  }();
  return *methods;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  InlineHost host;
  h2::SessionLimits limits;
  limits.max_message_bytes = 1 << 16;
  h2::Session session(&Methods(), limits, &host, &host);
  std::string out;
  auto settle = [&] {
    for (const auto& call : host.TakeChanged()) session.Update(call.get());
    out.clear();
    session.Produce(&out, 1 << 20);
  };
  settle();
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    if (!session.Receive(chunk)) {
      if (session.failure().empty()) std::abort();
      break;
    }
    settle();
  }
  session.ExpireDeadlines(std::chrono::steady_clock::now() + std::chrono::hours(24 * 365));
  host.FinishKept();
  settle();
  session.CancelAll(h2::CancelReason::kServerShutdown);
  settle();
  return 0;
}
