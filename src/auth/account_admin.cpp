/*
 * Sends account administration commands to the cloud account service and turns its answers into
 * records or command errors. A cmd_ function takes the arguments of an installed command, and the
 * command body behind it fetches the online context, which supplies the location id and access
 * token, and builds a path and an AdminRequest. run_frame then checks scope and session, sends
 * through send_once and exchange, and renews access once if the first answer is a 401. The result
 * travels back up the same chain until to_answer makes it JSON. Passwords exist both as strings
 * and inside request bodies, so PasswordScrub guards are set up before the first suspension of the
 * functions that hold them.
 */
#include "auth/account_admin.hpp"

#include <utility>
#include <vector>

#include "app/application.hpp"
#include "app/command_bodies.hpp"
#include "diagnostics/error_classification.hpp"
#include "diagnostics/stale_scope.hpp"

namespace corvane::auth {

// --- records --------------------------------------------------------------------------------

namespace {

// One table serves both directions: to_string searches it by value and read_record by name. A new
// enumerator needs its row here, because to_string would otherwise write it as "active".
constexpr std::pair<std::string_view, AccountStatus> kStatuses[] = {
    {"pending_verification", AccountStatus::pending_verification},
    {"active", AccountStatus::active},
    {"retired", AccountStatus::retired}};

template <class T>
ReadResult<T> read_whole_text(std::string_view text) {
  // The parser refuses trailing content and, asked to, repeated members at any depth.
  return read_json_text<T>(text, ParseOptions{.refuse_duplicate_keys = true});
}

}  // namespace

// Searches kStatuses row by row, so AccountStatus::retired passes two rows before it yields
// "retired". The view points at a string literal and stays valid for the whole run.
std::string_view to_string(AccountStatus status) noexcept {
  for (const auto& [name, value] : kStatuses)
    if (value == status) return name;
  // Reached only for a value that has no row in the table.
  return "active";
}

// The type_identity parameter carries no data. It lets the read_record overloads differ by the
// type they produce, which a return type alone cannot do.
ReadResult<AccountStatus> read_record(const Json& j, std::type_identity<AccountStatus>) {
  return read_unit_enum<AccountStatus>(j, kStatuses);
}

Json to_json(const ManagedAccount& account) {
  Json j = Json::object();
  j["id"] = account.id;
  j["email"] = account.email;
  j["first_name"] = account.first_name;
  j["last_name"] = account.last_name;
  j["role"] = to_string(account.role);
  j["status"] = to_string(account.status);
  j["created_at"] = optional_json(account.created_at);
  return j;
}

// The reader hands back plain values while fields are being read, and success or failure is known
// only from finish(). Until then `out` may be incomplete and must not be used. The keys mirror
// those written by to_json, and created_at is the one member that may be absent.
ReadResult<ManagedAccount> read_record(const Json& j, std::type_identity<ManagedAccount>) {
  FieldReader r(j, "ManagedAccount");
  ManagedAccount out;
  out.id = r.required<std::string>("id");
  out.email = r.required<std::string>("email");
  out.first_name = r.required<std::string>("first_name");
  out.last_name = r.required<std::string>("last_name");
  out.role = r.required<AccountRole>("role");
  out.status = r.required<AccountStatus>("status");
  out.created_at = r.optional<std::int64_t>("created_at");
  return r.finish(std::move(out));
}

// Starting from Json::array() makes a page without accounts come out as an empty array, not null.
Json to_json(const AccountsPage& page) {
  Json accounts = Json::array();
  for (const auto& a : page.accounts) accounts.push_back(to_json(a));
  Json j = Json::object();
  j["accounts"] = std::move(accounts);
  j["offset"] = page.offset;
  j["limit"] = page.limit;
  return j;
}

ReadResult<AccountsPage> read_record(const Json& j, std::type_identity<AccountsPage>) {
  FieldReader r(j, "AccountsPage");
  AccountsPage out;
  out.accounts = r.required<std::vector<ManagedAccount>>("accounts");
  out.offset = r.required<std::uint32_t>("offset");
  out.limit = r.required<std::uint32_t>("limit");
  return r.finish(std::move(out));
}

ReadResult<ManagedAccount> read_managed_account_text(std::string_view text) {
  return read_whole_text<ManagedAccount>(text);
}

ReadResult<AccountsPage> read_accounts_page_text(std::string_view text) { return read_whole_text<AccountsPage>(text); }

// --- paths and bodies -----------------------------------------------------------------------

namespace {

// "." and ".." would be dropped by URL normalisation and change which resource is addressed.
bool is_plain_segment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

// Returns a bare std::unexpected, which converts to the expected type of whichever path function
// calls it.
std::unexpected<AccountCommandError> malformed() {
  return std::unexpected(AccountCommandError::make(std::string(kMalformedRequest)));
}

}  // namespace

// The id is checked before the URL is built, so a bad location id yields an error and no path. For
// "loc1" the segments are "locations", "loc1" and "accounts".
std::expected<std::string, AccountCommandError> accounts_path(std::string_view location_id) {
  if (!is_plain_segment(location_id)) return malformed();
  return api_url({"locations", std::string(location_id), "accounts"});
}

// Both ids are checked, but the action is not: it comes from string literals in the commands
// below. Location "loc1", account "a7" and action "role" give the segments "locations", "loc1",
// "accounts", "a7", "role".
std::expected<std::string, AccountCommandError> account_action_path(std::string_view location_id,
                                                                    std::string_view account_id,
                                                                    std::string_view action) {
  if (!is_plain_segment(location_id) || !is_plain_segment(account_id)) return malformed();
  return api_url({"locations", std::string(location_id), "accounts", std::string(account_id), std::string(action)});
}

// Builds on accounts_path, so the id check lives in one place. Offset 40 and limit 20 append
// "?offset=40&limit=20". The numbers are passed on as given, with no range check here, so a limit
// of 0 is sent too.
std::expected<std::string, AccountCommandError> list_accounts_path(std::string_view location_id,
                                                                   std::uint32_t offset, std::uint32_t limit) {
  auto path = accounts_path(location_id);
  // A refused location id leaves here as the error, before anything is appended to a path that
  // does not exist.
  if (!path) return path;
  *path += "?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit);
  return path;
}

// The views are copied into the body, so it does not depend on the caller's strings afterwards. It
// also means the password now exists a second time, and wiping the caller's string does not reach
// this copy; scrub_body does.
Json create_account_body(std::string_view email, std::string_view first_name, std::string_view last_name,
                         std::string_view password) {
  Json body = Json::object();
  body["email"] = email;
  body["first_name"] = first_name;
  body["last_name"] = last_name;
  body["password"] = password;
  return body;
}

Json set_password_body(std::string_view password) {
  Json body = Json::object();
  body["password"] = password;
  return body;
}

Json change_role_body(AccountRole role) {
  Json body = Json::object();
  body["role"] = to_string(role);
  return body;
}

Json change_own_password_body(std::string_view current_password, std::string_view new_password) {
  Json body = Json::object();
  body["current_password"] = current_password;
  body["new_password"] = new_password;
  return body;
}

// Looks only at the top level, which is enough for the flat bodies built above. A body with nested
// objects or arrays would need this function to descend into them. Values that are not strings are
// left alone.
void scrub_body(Json& body) noexcept {
  // Lets a guard point at a body that was moved elsewhere in the meantime: what the move leaves
  // behind is no longer an object, so there is nothing to wipe.
  if (!body.is_object()) return;
  for (auto& [key, value] : body.items()) {
    (void)key;
    // get_ref yields the string stored inside the body, so the overwrite happens in place.
    // Fetching the value by copy would wipe only the copy.
    if (value.is_string()) scrub(value.get_ref<std::string&>());
  }
}

// --- sending --------------------------------------------------------------------------------

namespace {

// Marks the failure as a decoding one, so that a success status with an unreadable body is
// reported as a transport failure and not as an answer from the service. The detail goes both into
// the message and into the list beside it.
AccountRequestError undecodable_body(std::string detail) {
  diagnostics::HttpFailure f;
  f.decode = true;
  return AccountRequestError::from_transport(HttpError{"error decoding response body: " + detail, {detail}, f});
}

// One exchange; a success answer is handed back as it is.
Task<std::expected<HttpResponse, AccountRequestError>> exchange(AuthManager& manager, const AdminRequest& request,
                                                                std::string token, bool skip_success_body) {
  // skip_success_body is true when the caller needs only the status and false when it reads a
  // record from the body. The timeout is the one in the client's settings.
  auto answer = co_await manager.send_authorized(request.method, request.path, {}, std::move(token),
                                                 manager.client().settings().timeout, request.body,
                                                 skip_success_body);
  if (!answer) co_return std::unexpected(AccountRequestError::from_transport(std::move(answer.error())));
  // Only 200 to 299 counts as success: a 204 passes, while a 304 or a 401 is read as an API error.
  // run_frame depends on the 401 arriving in that form to decide on a renewal.
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(read_api_error(*answer, manager.clock().system_now()));
  co_return std::move(*answer);
}

// Picks the reader at compile time. Anything other than AccountsPage goes to the ManagedAccount
// reader, so a further record type needs a branch of its own here as well as the explicit
// instantiations below.
template <class T>
ReadResult<T> read_answer_text(std::string_view text) {
  if constexpr (std::is_same_v<T, AccountsPage>) {
    return read_accounts_page_text(text);
  } else {
    return read_managed_account_text(text);
  }
}

}  // namespace

Task<std::expected<void, AccountRequestError>> send_admin_request(AuthManager& manager, const AdminRequest& request,
                                                                  std::string token) {
  auto answer = co_await exchange(manager, request, std::move(token), true);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, AccountRequestError>{};
}

// An unreadable record is found only after a 2xx status, so an error from here does not prove that
// the service left things unchanged. After a create request, the account may already exist.
template <class T>
Task<std::expected<T, AccountRequestError>> send_admin_json(AuthManager& manager, const AdminRequest& request,
                                                            std::string token) {
  auto answer = co_await exchange(manager, request, std::move(token), false);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = read_answer_text<T>(answer->body);
  if (!record) co_return std::unexpected(undecodable_body(std::move(record.error())));
  co_return std::move(*record);
}

// The template is defined in this source file, while other files see only its declaration. These
// instantiations provide the two versions they can link against; another record type needs another
// one.
template Task<std::expected<AccountsPage, AccountRequestError>> send_admin_json<AccountsPage>(AuthManager&,
                                                                                             const AdminRequest&,
                                                                                             std::string);
template Task<std::expected<ManagedAccount, AccountRequestError>> send_admin_json<ManagedAccount>(
    AuthManager&, const AdminRequest&, std::string);

// --- the frame ------------------------------------------------------------------------------

namespace {

// Wipes the passwords a command was given once it is done with them.
struct PasswordScrub {
  // Holds addresses, not copies, so the strings must outlive the guard and no entry may be null.
  // Declaring the guard as a local after the strings or parameters it names gives the right order,
  // since locals are destroyed in reverse.
  std::vector<std::string*> texts;
  Json* body = nullptr;
  // Running in the destructor covers each way out of a coroutine, including the early co_return
  // statements and exceptions.
  ~PasswordScrub() {
    for (auto* t : texts) scrub(*t);
    if (body) scrub_body(*body);
  }
};

// Void for the unit form, the record for the typed form.
template <class T>
Task<std::expected<T, AccountRequestError>> send_once(AuthManager& manager, const AdminRequest& request,
                                                      const OnlineRequestContext& context) {
  // The token is copied out of the context for each attempt because the send functions consume
  // theirs. The second attempt passes the renewed context and so sends the new token.
  std::string token(context.access_token.view());
  if constexpr (std::is_void_v<T>) {
    auto sent = co_await send_admin_request(manager, request, std::move(token));
    co_return sent;
  } else {
    auto sent = co_await send_admin_json<T>(manager, request, std::move(token));
    co_return sent;
  }
}

// Call this only after `sent` has been tested for success. It moves the record out, so `sent` must
// not be read again.
template <class T>
std::expected<T, AccountCommandError> succeeded(std::expected<T, AccountRequestError>& sent) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*sent);
  }
}

// Sends at most twice. A 200 at once is one send; a 500 is one send and then the guard; a 401
// followed by a 200 is two sends with a renewal between them; a 401 followed by another 401 is two
// sends and then the guard. The request is passed on by const reference, so its body is still
// whole for the second attempt.
template <class T>
Task<std::expected<T, AccountCommandError>> run_frame(Application& app, const OnlineRequestContext& context,
                                                      AdminRequest request) {
  // Set up before the checks so that a request refused as stale has its body wiped too. The
  // pointer leads into the `request` parameter, which outlives the locals of this coroutine.
  // Wiping any earlier than the end would send an overwritten password on the second attempt.
  PasswordScrub wipe_body;
  if (request.body) wipe_body.body = &*request.body;
  AuthManager& manager = AuthManager::of(app);
  // The scope check needs no suspension and comes first; the session check has to be awaited. Both
  // use the context the caller obtained earlier, because the scope or session may have changed
  // since then.
  if (!context_scope_is_current(app, context))
    co_return std::unexpected(AccountCommandError::make(std::string(diagnostics::kStaleScope)));
  const bool current = co_await manager.is_current_session(context);
  if (!current) co_return std::unexpected(AccountCommandError::make(std::string(diagnostics::kStaleScope)));

  auto first = co_await send_once<T>(manager, request, context);
  if (first) co_return succeeded(first);
  // Only a 401 leads to a renewal. Any other failure, an unreadable success body included, is not
  // sent again, which matters for requests that change something.
  if (!first.error().is_rejected(401)) {
    auto guarded = co_await manager.guard_stale_failure(std::move(first.error()), app, context);
    co_return std::unexpected(std::move(guarded));
  }
  // If the renewal fails, its error is the result and there is no second send.
  auto renewed = co_await manager.handle_access_rejected(app, context);
  if (!renewed) co_return std::unexpected(std::move(renewed.error()));
  // The second and last attempt: whatever fails now goes to the guard, a 401 included.
  auto second = co_await send_once<T>(manager, request, *renewed);
  if (second) co_return succeeded(second);
  // The guard gets the renewed context, the one the failed attempt was sent with, and not the one
  // passed in by the caller.
  auto guarded = co_await manager.guard_stale_failure(std::move(second.error()), app, *renewed);
  co_return std::unexpected(std::move(guarded));
}

}  // namespace

// The application and context are held by reference across suspensions, so both must live until
// the task completes. The commands below await it directly, with the context in their own frame.
Task<std::expected<void, AccountCommandError>> run_admin_request(Application& app, const OnlineRequestContext& context,
                                                                 AdminRequest request) {
  auto result = co_await run_frame<void>(app, context, std::move(request));
  co_return result;
}

template <class T>
Task<std::expected<T, AccountCommandError>> run_admin_request_json(Application& app,
                                                                   const OnlineRequestContext& context,
                                                                   AdminRequest request) {
  auto result = co_await run_frame<T>(app, context, std::move(request));
  co_return result;
}

// One instantiation for each record type the commands ask for, needed for the same reason as those
// of send_admin_json.
template Task<std::expected<AccountsPage, AccountCommandError>> run_admin_request_json<AccountsPage>(
    Application&, const OnlineRequestContext&, AdminRequest);
template Task<std::expected<ManagedAccount, AccountCommandError>> run_admin_request_json<ManagedAccount>(
    Application&, const OnlineRequestContext&, AdminRequest);

// --- commands -------------------------------------------------------------------------------

namespace {

// An account-change command: context, path, the unit frame.
Task<std::expected<void, AccountCommandError>> change_account(Application& app, std::string account_id,
                                                              std::string method, std::string_view action,
                                                              std::optional<Json> body) {
  // Covers the exits before the request is built, when no context is available or an id is
  // refused. After the body has moved into the request, run_frame wipes it there, and this guard
  // finds nothing left to do.
  PasswordScrub wipe_body;
  if (body) wipe_body.body = &*body;
  auto context = co_await AuthManager::of(app).online_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // The location comes from the online context, not from the command's arguments, so a caller can
  // choose the account but not the location. `action` is a view kept across the suspension above,
  // which works because the callers pass literals.
  auto path = account_action_path(context->location_id, account_id, action);
  if (!path) co_return std::unexpected(std::move(path.error()));
  AdminRequest request{std::move(method), std::move(*path), std::move(body)};
  auto result = co_await run_admin_request(app, *context, std::move(request));
  co_return result;
}

}  // namespace

// A read with no body, so there is no password to wipe. Page bounds go to the service unchanged,
// and the offset and limit in the result are those the service answered with.
Task<std::expected<AccountsPage, AccountCommandError>> list_accounts(Application& app, std::uint32_t offset,
                                                                     std::uint32_t limit) {
  auto context = co_await AuthManager::of(app).online_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto path = list_accounts_path(context->location_id, offset, limit);
  if (!path) co_return std::unexpected(std::move(path.error()));
  AdminRequest request{"GET", std::move(*path), std::nullopt};
  auto page = co_await run_admin_request_json<AccountsPage>(app, *context, std::move(request));
  co_return page;
}

// The password comes second here, while cmd_create and create_account_body take it last. The four
// text parameters share one type, so the compiler does not notice a swapped pair.
Task<std::expected<ManagedAccount, AccountCommandError>> create_account(Application& app, std::string email,
                                                                        std::string password, std::string first_name,
                                                                        std::string last_name) {
  // Wipes this function's own copy of the password. The copy inside the request body is wiped
  // separately by run_frame.
  PasswordScrub wipe{{&password}};
  auto context = co_await AuthManager::of(app).online_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto path = accounts_path(context->location_id);
  if (!path) co_return std::unexpected(std::move(path.error()));
  AdminRequest request{"POST", std::move(*path), create_account_body(email, first_name, last_name, password)};
  auto created = co_await run_admin_request_json<ManagedAccount>(app, *context, std::move(request));
  co_return created;
}

Task<std::expected<void, AccountCommandError>> retire_account(Application& app, std::string account_id) {
  auto result = co_await change_account(app, std::move(account_id), "POST", "retire", std::nullopt);
  co_return result;
}

Task<std::expected<void, AccountCommandError>> set_account_password(Application& app, std::string account_id,
                                                                    std::string password) {
  PasswordScrub wipe{{&password}};
  // The body takes its own copy of the password. `wipe` covers only the string, and change_account
  // takes charge of the body once it is moved in.
  Json body = set_password_body(password);
  auto result = co_await change_account(app, std::move(account_id), "PUT", "password", std::move(body));
  co_return result;
}

Task<std::expected<void, AccountCommandError>> change_account_role(Application& app, std::string account_id,
                                                                   AccountRole role) {
  Json body = change_role_body(role);
  auto result = co_await change_account(app, std::move(account_id), "PUT", "role", std::move(body));
  co_return result;
}

Task<std::expected<void, AccountCommandError>> resend_account_verification(Application& app,
                                                                           std::string account_id) {
  auto result = co_await change_account(app, std::move(account_id), "POST", "verification-email", std::nullopt);
  co_return result;
}

Task<std::expected<AuthSnapshot, AccountCommandError>> change_own_password(Application& app,
                                                                           std::string current_password,
                                                                           std::string new_password) {
  PasswordScrub wipe{{&current_password, &new_password}};
  AuthManager& manager = AuthManager::of(app);
  auto context = co_await manager.online_request_context(app);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // The path is fixed and contains no ids, so the segment checks of the account paths play no part
  // here.
  AdminRequest request{"PUT", "/me/password", change_own_password_body(current_password, new_password)};
  // The request and its guards run without the operation lock: the guards take it themselves.
  auto accepted = co_await run_admin_request(app, *context, std::move(request));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));

  // The lock is taken before the session is checked again and is held until the function returns.
  // Without it, another account operation could replace the session between the check and the
  // ending, and the wrong session would be ended.
  auto operation = co_await manager.account_operation_lock().lock();
  const bool current = co_await manager.is_current_session(*context);
  // The session the change belonged to is gone; the newer one is not ours to end.
  if (!current) co_return std::unexpected(AccountCommandError::make(std::string(diagnostics::kStaleScope)));
  auto ended = co_await manager.end_local_authorization(app, std::string(kPasswordChanged));
  // From the accepted request onwards, an error no longer means that the old password still
  // stands. This one reports that ending the local session failed after the service had already
  // taken the change.
  if (!ended) co_return std::unexpected(AccountCommandError::local(std::move(ended.error())));
  co_return std::move(*ended);
}

// --- installation ---------------------------------------------------------------------------

namespace {

using Answer = std::expected<Json, Json>;

// Both sides of the answer are JSON: a failure carries the error's own JSON form, a command
// without a result answers null, and a record goes through its to_json overload.
template <class T>
Answer to_answer(std::expected<T, AccountCommandError> result) {
  if (!result) return std::unexpected(result.error().to_json());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, Json>) {
    return std::move(*result);
  } else {
    return to_json(*result);
  }
}

// The shared pointer is taken by value, so the coroutine itself keeps the application alive while
// the command is suspended. The command bodies take only a reference and rely on this. The other
// cmd_ functions work the same way.
Task<Answer> cmd_list(std::shared_ptr<Application> app, std::uint32_t offset, std::uint32_t limit) {
  auto r = co_await list_accounts(*app, offset, limit);
  co_return to_answer(std::move(r));
}
Task<Answer> cmd_create(std::shared_ptr<Application> app, std::string email, std::string first_name,
                        std::string last_name, std::string password) {
  // Reorders the arguments: the command delivers the password last, and create_account expects it
  // second.
  auto r = co_await create_account(*app, std::move(email), std::move(password), std::move(first_name),
                                   std::move(last_name));
  co_return to_answer(std::move(r));
}
Task<Answer> cmd_retire(std::shared_ptr<Application> app, std::string account_id) {
  auto r = co_await retire_account(*app, std::move(account_id));
  co_return to_answer(std::move(r));
}
Task<Answer> cmd_set_password(std::shared_ptr<Application> app, std::string account_id, std::string password) {
  auto r = co_await set_account_password(*app, std::move(account_id), std::move(password));
  co_return to_answer(std::move(r));
}
Task<Answer> cmd_change_role(std::shared_ptr<Application> app, std::string account_id, AccountRole role) {
  auto r = co_await change_account_role(*app, std::move(account_id), role);
  co_return to_answer(std::move(r));
}
Task<Answer> cmd_resend(std::shared_ptr<Application> app, std::string account_id) {
  auto r = co_await resend_account_verification(*app, std::move(account_id));
  co_return to_answer(std::move(r));
}
Task<Answer> cmd_own_password(std::shared_ptr<Application> app, std::string current_password,
                              std::string new_password) {
  auto r = co_await change_own_password(*app, std::move(current_password), std::move(new_password));
  co_return to_answer(std::move(r));
}

}  // namespace

// The type list given to async_command repeats the parameters of the cmd_ function after the
// application pointer, so the two must be changed together.
void install_account_admin_commands(Application& app) {
  auto& commands = app.commands();
  // Argument order is the command table's key order.
  commands.install_async("list_accounts", app::async_command<std::uint32_t, std::uint32_t>(&cmd_list));
  commands.install_async("create_account",
                         app::async_command<std::string, std::string, std::string, std::string>(&cmd_create));
  commands.install_async("retire_account", app::async_command<std::string>(&cmd_retire));
  commands.install_async("set_account_password", app::async_command<std::string, std::string>(&cmd_set_password));
  commands.install_async("change_account_role", app::async_command<std::string, AccountRole>(&cmd_change_role));
  commands.install_async("resend_account_verification", app::async_command<std::string>(&cmd_resend));
  commands.install_async("change_own_password", app::async_command<std::string, std::string>(&cmd_own_password));
}

}  // namespace corvane::auth
