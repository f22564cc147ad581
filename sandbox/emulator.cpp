/*
 * Joins the store, the token check and the API handler behind one HTTP server, and adds control
 * calls that change their state from outside the API. A request is matched against two routes:
 * paths under the control prefix go to Control, the rest to api_. ControlRoutes compares the
 * method and the path segments with one call after another, and the calls that take a JSON body
 * check it before they change anything. Control calls, the C++ helpers and the API work on the
 * same store_, auth_ and server_, so a change made through one is what the next request meets.
 */
#include "sandbox/emulator.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <variant>

#include "sandbox/util.h"

namespace tidewarden::sandbox {

using OrderedJson = nlohmann::ordered_json;

namespace {

HttpServerOptions ServerOptions(const EmulatorOptions& o) {
  HttpServerOptions s;
  s.host = o.listen;
  s.port = o.port;
  s.tls = o.tls;
  s.threads = o.threads;
  return s;
}

// A refused control call: the code, and a message that tells the person at the terminal what to
// change.
ServerReply ControlError(int status, std::string code, std::string message) {
  return JsonReply(status,
                   OrderedJson{{"error", std::move(code)}, {"message", std::move(message)}});
}

// Headers become an array of [name, value] pairs, because a name can occur more than once and an
// object would keep just one of them. The ordered type prints the members in the order written
// here.
OrderedJson RequestJson(const ServerRequest& r) {
  OrderedJson headers = OrderedJson::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  return {{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
}

// The JSON object a control call needs, or the refusal that says what is wrong with the body.
// An empty body reads as {} where every member is optional.
std::optional<ServerReply> ParseControlBody(const ServerRequest& r, bool empty_is_object,
                                            const char* example, nlohmann::json* out) {
  // With empty_is_object false a blank body falls through to the parser, which rejects it, so the
  // caller still gets the refusal with the example.
  if (r.body.find_first_not_of(" \t\r\n") == std::string::npos && empty_is_object) {
    *out = nlohmann::json::object();
    return std::nullopt;
  }
  *out = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad syntax comes back as a discarded value. Valid JSON that is no object,
  // such as [1] or 5, is refused too, so callers can look up members without checking again.
  if (out->is_discarded() || !out->is_object()) {
    return ControlError(400, "invalid_body",
                        std::string("the body must be a JSON object, for example ") + example);
  }
  return std::nullopt;
}

// The type a member must have, for the refusal that names it.
std::optional<ServerReply> MemberTypeError(const nlohmann::json& body, const char* name,
                                           nlohmann::json::value_t type) {
  auto it = body.find(name);
  // A missing member passes; whether it is required is the caller's matter. A member that is
  // present but null has the type null and is refused.
  if (it == body.end()) return std::nullopt;
  // The parser stores 30 as number_unsigned and -30 as number_integer, so comparing type() alone
  // would refuse non-negative numbers. is_number_integer() takes both, and still refuses 30.5.
  const bool ok = type == nlohmann::json::value_t::number_integer ? it->is_number_integer()
                                                                  : it->type() == type;
  if (ok) return std::nullopt;
  const char* what = type == nlohmann::json::value_t::string    ? "a string"
                     : type == nlohmann::json::value_t::boolean ? "true or false"
                                                                : "an integer";
  return ControlError(400, std::string("invalid_") + name,
                      std::string("\"") + name + "\" must be " + what);
}

// Reads a fault from its control-endpoint form; on a missing or wrong member, the refusal.
std::variant<Fault, ServerReply> FaultFromJson(const nlohmann::json& j, std::string* method,
                                               std::string* path) {
  auto refuse = [](std::string message) { return ControlError(400, "invalid_fault", message); };
  if (!j.contains("path") || !j["path"].is_string()) {
    return refuse("\"path\" (a regular expression over the whole request path) is required");
  }
  if (j.contains("method") && !j["method"].is_string())
    return refuse("\"method\" must be a string");
  if (j.contains("kind") && !j["kind"].is_string()) return refuse("\"kind\" must be a string");
  if (j.contains("body") && !j["body"].is_string()) {
    return refuse("\"body\" must be a string (JSON text inside a string)");
  }
  // These are checked before number() reads them, because get<int64_t>() would quietly cut 1.5
  // down to 1.
  for (const char* name : {"status", "delay_ms", "bytes", "times"}) {
    if (j.contains(name) && !j[name].is_number_integer()) {
      return refuse(std::string("\"") + name + "\" must be an integer");
    }
  }
  *path = j["path"].get<std::string>();
  *method = j.value("method", "*");
  // The defaults make the shortest fault useful: {"path":"/x"} alone answers requests for /x with
  // status 500 and an empty body.
  std::string kind = j.value("kind", "status");
  auto number = [&](const char* name, int64_t fallback) {
    return j.contains(name) ? j[name].get<int64_t>() : fallback;
  };
  Fault f;
  if (kind == "status") {
    f = Fault::WithStatus(static_cast<int>(number("status", 500)), j.value("body", ""));
  } else if (kind == "delay") {
    f = Fault::Delay(std::chrono::milliseconds(number("delay_ms", 0)));
  } else if (kind == "hang") {
    f = Fault::Hang();
  } else if (kind == "truncate") {
    f = Fault::Truncate(static_cast<size_t>(number("bytes", 0)));
  } else if (kind == "oversize") {
    f = Fault::Oversize(static_cast<size_t>(number("bytes", 0)));
  } else if (kind == "reset") {
    // A missing or negative count resets the connection before the request is handled. 0 is
    // different: the handler runs, the headers go out, and the reset comes before the first body
    // byte.
    int64_t bytes = number("bytes", -1);
    f = Fault::Reset(bytes < 0 ? Fault::kNoBody : static_cast<size_t>(bytes));
  } else if (kind == "drop_answer") {
    f = Fault::DropAnswer();
  } else if (kind == "trickle") {
    f = Fault::Trickle(std::chrono::milliseconds(number("delay_ms", 1000)));
  } else if (kind == "redirect") {
    f = Fault::Redirect(static_cast<int>(number("status", 302)), j.value("location", ""));
  } else if (kind == "pad") {
    f = Fault::Pad(static_cast<size_t>(number("bytes", 0)));
  } else {
    return refuse("unknown \"kind\" \"" + kind +
                  "\": one of status, delay, hang, truncate, oversize, reset");
  }
  // The server counts down positive values only, so the default of -1 lasts until the faults are
  // cleared. With 2 the fault meets two matching requests, and with 0 it meets none.
  return f.Times(static_cast<int>(number("times", -1)));
}

// What the API's refusal codes mean, for a project created through the control endpoint.
std::string ProjectRefusal(const ApiError& e) {
  // The wording names the members of the control body, so the caller sees which one to change. A
  // code without a sentence of its own is passed on as it is.
  if (e.code == "organization_not_found") return "no organization has that \"organization_id\"";
  if (e.code == "zone_not_active") return "the zone is not active";
  if (e.code == "name_required") return "\"name\" must not be empty";
  if (e.code == "name_too_long") return "\"name\" is longer than 100 characters";
  if (e.code == "invalid_retention_days") return "\"retention_days\" must be 0 or more";
  return "the project was refused: " + e.code;
}

// Runs `use` on a socket for each address of host:port until it returns true.
template <typename Use>
bool ForEachAddress(const std::string& host, int port, Use use) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // A host that does not resolve counts as having no addresses, so `use` is not called and the
  // result is false.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return false;
  bool done = false;
  for (addrinfo* a = list; a != nullptr && !done; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    // The list can hold an address family this machine does not support; the next address may
    // still work.
    if (fd < 0) continue;
    done = use(fd, a);
    // The socket is closed whatever `use` returned, which also gives up a port it has bound. `use`
    // must not keep the descriptor.
    close(fd);
  }
  freeaddrinfo(list);
  return done;
}

// The server's sockets may share their port with another listener (they set SO_REUSEPORT), and
// two emulators on one port would split the traffic between them. A plain bind tells whether
// anything listens there already; SO_REUSEADDR keeps lingering closed connections from counting.
bool PortInUse(const std::string& host, int port) {
  bool in_use = false;
  // The probe ends at the first address that binds or is taken. Another bind error, such as an
  // address this machine does not have, says nothing about a listener, so the next address is
  // tried.
  ForEachAddress(host, port, [&](int fd, const addrinfo* a) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0) return true;
    in_use = errno == EADDRINUSE;
    return in_use;
  });
  return in_use;
}

}  // namespace

// Members are built in the order the class declares them, and these depend on it: clock_ reads
// options_, store_ and auth_ take clock_, and api_ takes both. server_ comes last and so is
// destroyed first, before the objects its handlers use.
Emulator::Emulator(EmulatorOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::Instance()),
      store_(options_.seed, clock_),
      auth_(options_.api_keys, options_.jwt_lifetime, clock_),
      api_(store_, auth_),
      server_(ServerOptions(options_)) {
  // The server takes the first route that matches, so this one has to be added before the
  // catch-all below. The pattern covers /_sandbox and /_sandbox/state but not /_sandboxes, which
  // goes to the API.
  server_.Route("*", std::string(kControlPath) + "(/.*)?", [this](const ServerRequest& r) {
    if (options_.control) return Control(r);
    return ControlError(404, "control_disabled",
                        "the control endpoints are off: start tidewarden-sandbox with --control");
  });
  server_.Route("*", ".*", [this](const ServerRequest& r) { return api_.Handle(r); });
}

Emulator::~Emulator() { Stop(); }

bool Emulator::Start(std::string* error) {
  // Port 0 lets the system pick a free port, so there is nothing to probe. For a fixed port the
  // probe has to come before server_.Start(), whose own socket would otherwise count as the
  // listener.
  if (options_.port != 0 && PortInUse(options_.listen, options_.port)) {
    if (error != nullptr) {
      *error = "port " + std::to_string(options_.port) + " on " + options_.listen + " is in use";
    }
    return false;
  }
  return server_.Start(error);
}

void Emulator::Stop() { server_.Stop(); }

std::string Emulator::api_url() const { return base_url() + std::string(kApiBasePath); }

std::string Emulator::token_url() const { return base_url() + std::string(kTokenPath); }

void Emulator::AddFault(std::string method, std::string path_pattern, Fault fault) {
  server_.AddFault(std::move(method), std::move(path_pattern), std::move(fault));
}

void Emulator::ClearFaults() { server_.ClearFaults(); }

std::string Emulator::LiteralPath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<ServerRequest> Emulator::requests() const {
  std::vector<ServerRequest> out;
  // server_.requests() returns a copy of the log, so moving entries out of it leaves the server's
  // own log whole.
  for (ServerRequest& r : server_.requests()) {
    if (!IsUnder(r.path, kControlPath)) out.push_back(std::move(r));
  }
  return out;
}

// Nothing is filtered here: a control path asked for by name is found, unlike in the overload
// without arguments.
std::vector<ServerRequest> Emulator::requests(std::string_view method,
                                              std::string_view path) const {
  return server_.requests(method, path);
}

// The server's whole log goes, including the control requests that requests() hides.
void Emulator::ClearRequests() { server_.ClearLog(); }

// Takes the same way as a client's token request, using the first configured key. If that key has
// been removed from auth_ in the meantime, the exchange is refused and the result is an empty
// string.
std::string Emulator::IssueJwt() {
  Result<Grant> g =
      auth_.Exchange({{"client_id", std::string(kClientId)},
                      {"client_secret", options_.api_keys.empty() ? std::string(kDefaultApiKey)
                                                                  : options_.api_keys.front()},
                      {"grant_type", "client_credentials"},
                      {"scope", std::string(kGrantedScope)}});
  return g.ok() ? g.value().access_token : "";
}

// A refusal by the store comes back as a default-constructed Project, so a caller that changed the
// seed should check the id before using it.
Project Emulator::NewProject(const std::string& name) {
  ProjectDraft draft;
  draft.name = name;
  draft.availability_zone_id = AnyActiveZoneId();
  Result<Project> p = store_.CreateProject(AnyOrganizationId(), draft);
  return p.ok() ? p.value() : Project{};
}

std::string Emulator::AnyOrganizationId() const {
  std::vector<Organization> orgs = store_.ListOrganizations();
  return orgs.empty() ? "" : orgs.front().id;
}

// Reads the present state and not the seed: a zone whose status was changed is passed over, and
// with no active zone left the result is empty.
std::string Emulator::AnyActiveZoneId() const {
  for (const Zone& z : store_.ListZones()) {
    if (z.status == "active") return z.id;
  }
  return "";
}

ServerReply Emulator::Control(const ServerRequest& r) {
  // Members that are read without a type check of their own end up here. A fault with "location":
  // 5, for example, makes value() throw, and the caller gets a 400 with the library's message.
  try {
    return ControlRoutes(r);
  } catch (const nlohmann::json::exception& e) {
    return ControlError(400, "invalid_body", e.what());
  }
}

ServerReply Emulator::ControlRoutes(const ServerRequest& r) {
  std::vector<std::string> s;
  // The route lets through only the bare prefix or something below it, so equal length means the
  // bare prefix.
  if (r.path.size() == kControlPath.size()) {
    return ControlError(404, "unknown_control_call",
                        "the control calls lie below /_sandbox/; sandbox/README.md lists them");
  }
  if (!SplitPath(r.path.substr(kControlPath.size()), &s)) {
    return ControlError(400, "invalid_path", "the path holds a malformed %-escape");
  }
  const std::string& m = r.method;
  // Compares the method and the segments after the prefix: POST /_sandbox/zones/z1/status gives s
  // = {"zones", "z1", "status"}. The branches below index s[0] and s[1] only after a shape with
  // those segments has matched.
  auto is = [&](std::initializer_list<const char*> shape, const char* method) {
    return m == method && MatchesRoute(s, shape);
  };
  // For calls that change one object by id: 204 without a body if the store found it, otherwise a
  // 404 that names the id.
  auto found = [](bool ok, const std::string& what) {
    return ok ? ServerReply::Json(204, "") : ControlError(404, "not_found", "no " + what);
  };
  nlohmann::json body;

  if (is({"state"}, "GET")) {
    OrderedJson zones = OrderedJson::array(), orgs = OrderedJson::array(),
                projects = OrderedJson::array(), tokens = OrderedJson::array();
    for (const Zone& z : store_.ListZones()) {
      zones.push_back({{"id", z.id}, {"name", z.name}, {"status", z.status}});
    }
    for (const Organization& o : store_.ListOrganizations()) {
      orgs.push_back({{"id", o.id}, {"name", o.name}});
    }
    for (const Project& p : store_.Projects()) {
      // The API never reports auto_delete_after_retention; here it can be seen.
      projects.push_back({{"id", p.id},
                          {"name", p.name},
                          {"status", p.status},
                          {"organization_id", p.organization_id},
                          {"auto_delete_after_retention", p.auto_delete_after_retention}});
    }
    for (const Token& t : store_.Tokens()) {
      tokens.push_back({{"id", t.id},
                        {"project_id", t.project_id},
                        {"type", t.type},
                        {"is_active", t.is_active},
                        {"secret_sha256", t.secret_sha256}});
    }
    return JsonReply(200, {{"zones", zones},
                           {"organizations", orgs},
                           {"projects", projects},
                           {"tokens", tokens},
                           {"jwts_issued", auth_.IssuedCount()}});
  }
  if (is({"requests"}, "GET")) {
    OrderedJson list = OrderedJson::array();
    // This is the filtered list, so reading the log through the control endpoint does not show up
    // in the answer.
    for (const ServerRequest& req : requests()) list.push_back(RequestJson(req));
    return JsonReply(200, {{"requests", list}});
  }
  if (is({"requests"}, "DELETE")) {
    // The server logs a request before its handler runs, so this DELETE is itself among the
    // entries it clears.
    ClearRequests();
    return ServerReply::Json(204, "");
  }
  if (is({"faults"}, "POST")) {
    if (auto refused = ParseControlBody(
            r, false, R"({"method":"GET","path":"/api/v1/zones","status":503,"times":1})", &body)) {
      return *refused;
    }
    std::string method, path;
    auto f = FaultFromJson(body, &method, &path);
    if (auto* refused = std::get_if<ServerReply>(&f)) return *refused;
    // The pattern is compiled inside AddFault, and Control() catches JSON exceptions only, so a
    // bad pattern has to be caught here to become a 400.
    try {
      AddFault(method, path, std::get<Fault>(f));
    } catch (const std::regex_error& e) {
      return ControlError(400, "invalid_path_pattern",
                          "\"path\" is not a regular expression: " + std::string(e.what()));
    }
    return ServerReply::Json(204, "");
  }
  if (is({"faults"}, "DELETE")) {
    ClearFaults();
    return ServerReply::Json(204, "");
  }
  if (is({"projects"}, "POST")) return CreateProjectOutside(r);
  // Both calls take the same body, so they share its checks; s[0] then decides which setter runs.
  if (is({"projects", kAnySegment, "status"}, "POST") ||
      is({"zones", kAnySegment, "status"}, "POST")) {
    if (auto refused = ParseControlBody(r, false, R"({"status":"closed"})", &body)) {
      return *refused;
    }
    if (!body.contains("status") || !body["status"].is_string()) {
      return ControlError(400, "invalid_status",
                          R"("status" (a string) is required, for example {"status":"closed"})");
    }
    const std::string status = body["status"].get<std::string>();
    return s[0] == "projects"
               ? found(store_.SetProjectStatus(s[1], status), "project has the id \"" + s[1] + "\"")
               : found(store_.SetZoneStatus(s[1], status), "zone has the id \"" + s[1] + "\"");
  }
  if (is({"projects", kAnySegment}, "DELETE")) {
    return found(store_.RemoveProject(s[1]), "project has the id \"" + s[1] + "\"");
  }
  if (is({"tokens", kAnySegment}, "DELETE")) {
    return found(store_.RevokeToken(s[1]), "token has the id \"" + s[1] + "\"");
  }
  if (is({"jwts", "expire"}, "POST")) {
    auth_.ExpireAllJwts();
    return ServerReply::Json(204, "");
  }
  // A known path with another method also ends here, so PUT /_sandbox/faults answers 404 and not
  // 405.
  return ControlError(404, "unknown_control_call",
                      "no control call " + m + " " + r.path + "; sandbox/README.md lists them");
}

ServerReply Emulator::CreateProjectOutside(const ServerRequest& r) {
  nlohmann::json body;
  if (auto refused = ParseControlBody(r, true, R"({"name":"made-in-the-portal"})", &body)) {
    return *refused;
  }
  using T = nlohmann::json::value_t;
  // Checking the types up front makes a refusal name the member at fault, and the get() and
  // value() calls below can rely on them.
  for (const auto& [name, type] :
       std::initializer_list<std::pair<const char*, T>>{{"id", T::string},
                                                        {"name", T::string},
                                                        {"organization_id", T::string},
                                                        {"availability_zone", T::string},
                                                        {"alert_email", T::string},
                                                        {"billing_reference", T::string},
                                                        {"immutable_storage", T::boolean},
                                                        {"auto_delete_after_retention", T::boolean},
                                                        {"retention_days", T::number_integer}}) {
    if (auto refused = MemberTypeError(body, name, type)) return *refused;
  }
  const std::string id = body.value("id", "");
  // Checked before anything is created, because PutProject further down stores the project under
  // this id.
  if (!id.empty() && store_.FindProject(id)) {
    return ControlError(409, "project_exists", "a project with the id \"" + id + "\" exists");
  }
  ProjectDraft draft;
  draft.name = body.value("name", "created-outside-terraform");
  // The body names a zone by its name while the draft wants an id. A named zone is taken whatever
  // its status, and the store decides whether it will do; without a name the first active zone is
  // used.
  if (body.contains("availability_zone")) {
    const std::string zone = body["availability_zone"].get<std::string>();
    for (const Zone& z : store_.ListZones()) {
      if (z.name == zone) {
        draft.availability_zone_id = z.id;
        break;
      }
    }
    if (draft.availability_zone_id.empty()) {
      return ControlError(422, "zone_not_found", "no zone is named \"" + zone + "\"");
    }
  } else {
    draft.availability_zone_id = AnyActiveZoneId();
  }
  draft.immutable_storage = body.value("immutable_storage", false);
  draft.auto_delete_after_retention = body.value("auto_delete_after_retention", true);
  // Optional members are set only when given, so the draft's own defaults stand for the others.
  if (body.contains("alert_email")) draft.alert_email = body["alert_email"].get<std::string>();
  if (body.contains("billing_reference")) {
    draft.billing_reference = body["billing_reference"].get<std::string>();
  }
  if (body.contains("retention_days")) draft.retention_days = body["retention_days"].get<int64_t>();
  Result<Project> created =
      store_.CreateProject(body.value("organization_id", AnyOrganizationId()), draft);
  if (!created.ok()) {
    return ControlError(created.error().status, created.error().code,
                        ProjectRefusal(created.error()));
  }
  Project project = created.value();
  // The order matters: RemoveProject needs the generated id, which the next assignment overwrites.
  if (!id.empty()) {
    // The store names new projects itself; a chosen id makes a worked example repeatable.
    store_.RemoveProject(project.id);
    project.id = id;
    store_.PutProject(project);
  }
  return ServerReply::Json(201, ProjectAnswer(project));
}

}  // namespace tidewarden::sandbox
