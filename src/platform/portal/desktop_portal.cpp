/*
 * Asks the desktop portal over D-Bus whether it can share the screen, and runs the dialog in which
 * the user picks a source. Both public methods load libdbus, connect on a helper thread, read the
 * ScreenCast properties and report failures as an Error with a code. The request then goes through
 * CreateSession, SelectSources and Start, where the method's reply names a request object and the
 * real outcome comes later as a Response signal. Match rules, calls and signals share one private
 * connection, whose unique name is part of the request and session paths. The session is closed
 * again before the result reaches the caller.
 */
#include "platform/portal/desktop_portal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/portal/dbus_library.h"

namespace tavrin::portal {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The bus daemon itself answers under this name, which serves as both destination and interface
// for Hello and AddMatch.
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The portal's answers to a request (org.freedesktop.portal.Request.Response).
constexpr std::uint32_t kResponseSuccess = 0;
constexpr std::uint32_t kResponseCancelled = 1;
// Source types of SelectSources: monitors and windows.
constexpr std::uint32_t kMonitorAndWindow = 1 | 2;

const Libdbus& dbus() {
    return libdbus();
}

// Drops one reference. unique_ptr skips the deleter for a null message, so a failed allocation
// never reaches libdbus here.
struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus().dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection has to be closed explicitly before its last reference goes; libdbus does
// not close it on unref. Hence the order of these two calls.
struct ConnectionClose {
    void operator()(DBusConnection* connection) const {
        dbus().dbus_connection_close(connection);
        dbus().dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

// A DBusError that frees itself.
class BusError {
  public:
    BusError() { dbus().dbus_error_init(&error_); }
    ~BusError() { dbus().dbus_error_free(&error_); }
    // A copy would share the name and message strings, and both destructors would free them.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    DBusError* get() { return &error_; }
    bool isSet() const { return dbus().dbus_error_is_set(&error_) != 0; }
    // The name is null while no error is set. The empty string returned then matches none of the
    // names callFailure compares with.
    std::string name() const { return error_.name != nullptr ? error_.name : ""; }
    std::string text() const {
        // Gives "name: message", or just the name when there is no message. The name has to stay
        // in this text because supportOn searches for it later.
        return name() + (error_.message != nullptr ? std::string(": ") + error_.message : std::string());
    }

  private:
    DBusError error_;
};

// A point in time that several steps can share, so that time spent in one is missing from the
// next. It uses the steady clock, which changes to the wall clock do not move. The original limit
// is kept for error messages.
class Deadline {
  public:
    explicit Deadline(milliseconds limit) : limit_(limit), end_(Clock::now() + limit) {}

    milliseconds limit() const { return limit_; }
    bool passed() const { return Clock::now() >= end_; }
    // What is left, at least 1 ms: libdbus reads 0 as no wait at all.
    int remainingMs() const {
        // The cast drops fractions: 0.4 ms left becomes 0, and a deadline that has passed gives a
        // negative number. Both are raised to 1, while the upper bound keeps a very long limit
        // within int.
        const auto left = std::chrono::duration_cast<milliseconds>(end_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }

  private:
    milliseconds limit_;
    Clock::time_point end_;
};

Error failure(Error::Code code, std::string message) {
    return Error{code, std::move(message)};
}

// substr shortens the count when the text is shorter than the prefix, so a short text compares
// unequal instead of reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// What a failed call means for screen capture. `what` names the call in the detail.
Error callFailure(const BusError& error, const std::string& what, milliseconds limit) {
    // Sorts D-Bus error names into the codes callers act on. The order of the tests does not
    // matter, since no name fits two groups.
    const std::string name = error.name();
    const std::string detail = what + ": " + error.text();
    if (name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT || name == DBUS_ERROR_TIMED_OUT) {
        // Names the whole limit, not what was left of it when this call began, so with a shared
        // deadline the call itself may have waited for less.
        return failure(Error::Code::noAnswer,
                       "no answer to " + what + " within " + std::to_string(limit.count()) + " ms");
    }
    // The bus starts services on demand, and a failed start is reported under one of several names
    // with the Spawn prefix. For the caller they mean the same as a name that nobody owns.
    if (name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER ||
        startsWith(name, "org.freedesktop.DBus.Error.Spawn.")) {
        return failure(Error::Code::noService, detail);
    }
    if (name == DBUS_ERROR_UNKNOWN_METHOD || name == DBUS_ERROR_UNKNOWN_INTERFACE ||
        name == DBUS_ERROR_UNKNOWN_OBJECT) {
        return failure(Error::Code::unsupported, detail);
    }
    if (name == DBUS_ERROR_DISCONNECTED || name == DBUS_ERROR_NO_SERVER || name == DBUS_ERROR_NO_NETWORK) {
        return failure(Error::Code::noServer, detail);
    }
    // Whatever is not listed above counts as a refusal. The detail still carries the error name,
    // which supportOn uses to recognize a missing interface.
    return failure(Error::Code::refused, detail);
}

// A D-Bus address component with the bytes outside the optionally-escaped set written as %XX.
std::string escapeAddressValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (const char c : value) {
        // The shifts below need an unsigned byte: where char is signed, 0xc3 would be negative and
        // so would the index into kHex. As an example, "/run/my dir/bus" becomes
        // "/run/my%20dir/bus", and a colon becomes "%3a".
        const auto byte = static_cast<unsigned char>(c);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
            c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            escaped += c;
        } else {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xf];
        }
    }
    return escaped;
}

// The session bus as its clients find it: DBUS_SESSION_BUS_ADDRESS, else the bus socket in
// XDG_RUNTIME_DIR. Nothing is started to provide one.
Expected<std::string, Error> sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset and falls through to the runtime directory.
    if (address != nullptr && *address != '\0') {
        return std::string(address);
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        const std::string path = std::string(runtime) + "/bus";
        struct stat info {};
        // Requires a socket at the path, so a missing entry or an ordinary file ends in the
        // noServer error below rather than in a failed connection attempt.
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return "unix:path=" + escapeAddressValue(path);
        }
    }
    return unexpected(failure(Error::Code::noServer,
                              "DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus socket"));
}

// A type of its own, so that methodCall can tell an object path from a plain string. The two have
// different D-Bus types, and a method called with the wrong one does not match its signature.
struct ObjectPath {
    std::string path;
};
using Argument = std::variant<std::string, ObjectPath>;
using OptionValue = std::variant<std::string, std::uint32_t, bool>;
using Options = std::vector<std::pair<std::string, OptionValue>>;

// libdbus wants the address of the value, which for text is the address of the char pointer, not
// the pointer itself. It copies the text into the message, so the local may go afterwards. False
// means that memory ran out.
bool appendText(DBusMessageIter* iter, int type, const std::string& text) {
    const char* value = text.c_str();
    return dbus().dbus_message_iter_append_basic(iter, type, &value) != 0;
}

bool appendValue(DBusMessageIter* iter, const OptionValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return appendText(iter, DBUS_TYPE_STRING, *text);
    }
    if (const auto* number = std::get_if<std::uint32_t>(&value)) {
        const dbus_uint32_t wire = *number;
        return dbus().dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &wire) != 0;
    }
    // A D-Bus boolean is read through a 32-bit dbus_bool_t. Passing the address of a one-byte bool
    // would make libdbus read past it.
    const dbus_bool_t wire = std::get<bool>(value) ? 1 : 0;
    return dbus().dbus_message_iter_append_basic(iter, DBUS_TYPE_BOOLEAN, &wire) != 0;
}

// The variant is opened with this signature and then filled by appendValue, so the two have to
// agree for each alternative. A new type in OptionValue needs a branch in both; here it would
// otherwise pass as "b".
const char* signatureOf(const OptionValue& value) {
    return std::holds_alternative<std::string>(value)     ? "s"
           : std::holds_alternative<std::uint32_t>(value) ? "u"
                                                          : "b";
}

// An a{sv} of options.
bool appendOptions(DBusMessageIter* iter, const Options& options) {
    // Each entry is a dict entry that holds the key and a variant around the value. Containers are
    // closed from the inside out, as libdbus requires: variant, entry, then array. After a failure
    // some stay open, so the message must not be sent; methodCall drops it.
    const Libdbus& d = dbus();
    DBusMessageIter array;
    if (d.dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{sv}", &array) == 0) {
        return false;
    }
    for (const auto& [key, value] : options) {
        DBusMessageIter entry;
        DBusMessageIter variant;
        if (d.dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) == 0 ||
            !appendText(&entry, DBUS_TYPE_STRING, key) ||
            d.dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signatureOf(value), &variant) ==
                0 ||
            !appendValue(&variant, value) || d.dbus_message_iter_close_container(&entry, &variant) == 0 ||
            d.dbus_message_iter_close_container(&array, &entry) == 0) {
            return false;
        }
    }
    return d.dbus_message_iter_close_container(iter, &array) != 0;
}

// A method call with its arguments, then an a{sv} of options when `options` is given; null when
// memory ran out.
Message methodCall(const char* destination, const std::string& path, const char* interface,
                   const char* method, const std::vector<Argument>& arguments,
                   const std::optional<Options>& options = std::nullopt) {
    Message message(dbus().dbus_message_new_method_call(destination, path.c_str(), interface, method));
    if (!message) {
        return nullptr;
    }
    DBusMessageIter iter;
    // Arguments are appended in the order given, and the options come last. With `options` absent
    // no array is written at all, whereas an empty list still writes an empty a{sv}, which Start
    // relies on.
    dbus().dbus_message_iter_init_append(message.get(), &iter);
    for (const Argument& argument : arguments) {
        const bool appended =
            std::holds_alternative<ObjectPath>(argument)
                ? appendText(&iter, DBUS_TYPE_OBJECT_PATH, std::get<ObjectPath>(argument).path)
                : appendText(&iter, DBUS_TYPE_STRING, std::get<std::string>(argument));
        if (!appended) {
            // Returning null also frees the half-built message. Bus::call turns the null into an
            // error, so callers can pass the result on without checking it.
            return nullptr;
        }
    }
    if (options && !appendOptions(&iter, *options)) {
        return nullptr;
    }
    return message;
}

// Gives DBUS_TYPE_INVALID once the iterator is past the last element, which is what ends the loop
// in forEachOption and marks an empty array in isNonEmptyArray.
int argType(DBusMessageIter* iter) {
    return dbus().dbus_message_iter_get_arg_type(iter);
}

// Takes both text types, because a request handle arrives as an object path and other values as
// strings. The type is checked first, since get_basic writes whatever the message holds. The
// pointer it gives belongs to the message, so the text is copied out.
std::optional<std::string> readText(DBusMessageIter* iter) {
    const int type = argType(iter);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) {
        return std::nullopt;
    }
    const char* text = nullptr;
    dbus().dbus_message_iter_get_basic(iter, &text);
    return std::string(text != nullptr ? text : "");
}

// The strict type check means that a number of another width counts as absent instead of being
// converted.
std::optional<std::uint32_t> readUint32(DBusMessageIter* iter) {
    if (argType(iter) != DBUS_TYPE_UINT32) {
        return std::nullopt;
    }
    dbus_uint32_t value = 0;
    dbus().dbus_message_iter_get_basic(iter, &value);
    return value;
}

// Calls `visit(key, valueIter)` for each entry of the a{sv} at `iter`, the iterator on the
// variant's content.
template <typename Visit>
void forEachOption(DBusMessageIter* iter, Visit&& visit) {
    if (argType(iter) != DBUS_TYPE_ARRAY) {
        return;
    }
    DBusMessageIter array;
    dbus().dbus_message_iter_recurse(iter, &array);
    while (argType(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus().dbus_message_iter_recurse(&array, &entry);
        // The key is read before the entry's iterator moves on to the value. An entry whose key is
        // not text or whose value is not a variant is skipped, and the walk goes on with the next
        // one.
        if (const auto key = readText(&entry);
            key && dbus().dbus_message_iter_next(&entry) != 0 && argType(&entry) == DBUS_TYPE_VARIANT) {
            DBusMessageIter value;
            dbus().dbus_message_iter_recurse(&entry, &value);
            visit(*key, &value);
        }
        // Past the last entry the type becomes invalid and the loop ends, so the result of this
        // call is not needed.
        dbus().dbus_message_iter_next(&array);
    }
}

// An array with at least one element.
bool isNonEmptyArray(DBusMessageIter* iter) {
    if (argType(iter) != DBUS_TYPE_ARRAY) {
        return false;
    }
    DBusMessageIter elements;
    dbus().dbus_message_iter_recurse(iter, &elements);
    // Only the first element's type is looked at: an array of two streams gives a struct type
    // here, an empty one gives DBUS_TYPE_INVALID.
    return argType(&elements) != DBUS_TYPE_INVALID;
}

struct Response {
    // The starting value is neither success (0) nor cancelled (1), so a signal without a readable
    // code is reported as a failure by unsuccessful().
    std::uint32_t code = 2;
    std::string sessionHandle;  // CreateSession's
    bool hasStreams = false;    // Start's: the sources the user chose
};

Response readResponse(DBusMessage* message) {
    Response response;
    DBusMessageIter iter;
    // A signal without arguments leaves the defaults in place.
    if (dbus().dbus_message_iter_init(message, &iter) == 0) {
        return response;
    }
    if (const auto code = readUint32(&iter)) {
        response.code = *code;
    }
    // The second argument holds the results. Keys other than these two are ignored, and a missing
    // one leaves its field empty or false.
    if (dbus().dbus_message_iter_next(&iter) != 0) {
        forEachOption(&iter, [&](const std::string& key, DBusMessageIter* value) {
            if (key == "session_handle") {
                response.sessionHandle = readText(value).value_or("");
            } else if (key == "streams") {
                response.hasStreams = isNonEmptyArray(value);
            }
        });
    }
    return response;
}

// A private connection to the session bus, closed with the object.
class Bus {
  public:
    static Expected<Bus, Error> connect(const Deadline& deadline) {
        auto address = sessionBusAddress();
        if (!address) {
            return unexpected(address.error());
        }
        BusError error;
        // A private connection has its own message queue. waitForResponse empties that queue and
        // throws away what does not match, which would lose other users' messages on a shared
        // connection.
        Connection connection(dbus().dbus_connection_open_private(address.value().c_str(), error.get()));
        if (!connection) {
            return unexpected(failure(Error::Code::noServer, address.value() + ": " + error.text()));
        }
        // Keeps libdbus from ending the whole process when the bus goes away. The loss shows up as
        // an error in call or waitForResponse instead.
        dbus().dbus_connection_set_exit_on_disconnect(connection.get(), 0);
        Bus bus(std::move(connection));
        // The greeting every client sends first; its answer is this connection's unique name.
        auto hello = bus.call(methodCall(kBusName, kBusPath, kBusName, "Hello", {}), deadline, "Hello");
        if (!hello) {
            return unexpected(failure(
                Error::Code::noServer,
                "the session bus at " + address.value() + " did not greet us: " + hello.error().message));
        }
        DBusMessageIter iter;
        if (dbus().dbus_message_iter_init(hello.value().get(), &iter) != 0) {
            // Has the form ":1.42". PortalRequests builds the expected object paths from it, so
            // the greeting must be over before one is constructed.
            bus.uniqueName_ = readText(&iter).value_or("");
        }
        return bus;
    }

    const std::string& uniqueName() const { return uniqueName_; }

    // Sends a method call and waits for its reply until the deadline.
    Expected<Message, Error> call(Message request, const Deadline& deadline, const std::string& what) {
        // The one place where a message that methodCall could not build turns into an error.
        if (!request) {
            return unexpected(failure(Error::Code::refused, what + ": out of memory"));
        }
        BusError error;
        // Blocks this thread. Signals that arrive meanwhile stay queued on the connection for
        // waitForResponse.
        Message reply(dbus().dbus_connection_send_with_reply_and_block(connection_.get(), request.get(),
                                                                       deadline.remainingMs(), error.get()));
        if (!reply) {
            return unexpected(callFailure(error, what, deadline.limit()));
        }
        return reply;
    }

    // Asks the bus to pass on the portal's Response signals for one request object.
    Expected<void, Error> watchRequest(const std::string& path, const Deadline& deadline) {
        // The path in the rule limits it to one request. The rule stays registered until the
        // connection closes.
        const std::string rule = std::string("type='signal',sender='") + kPortalName + "',interface='" +
                                 kRequest + "',member='Response',path='" + path + "'";
        auto added = call(methodCall(kBusName, kBusPath, kBusName, "AddMatch", {rule}), deadline, "AddMatch");
        if (!added) {
            return unexpected(added.error());
        }
        return {};
    }

    // Waits for the Response signal of the request at `path`; signals that came while a call was
    // waiting for its reply are already queued and are looked at first.
    Expected<Response, Error> waitForResponse(const std::string& path, const Deadline& deadline,
                                              const std::string& what) {
        const Libdbus& d = dbus();
        for (;;) {
            // Each message popped is owned by the loop variable and freed at the end of its round.
            // Responses for other paths and unrelated messages are dropped this way.
            while (Message message{d.dbus_connection_pop_message(connection_.get())}) {
                if (d.dbus_message_is_signal(message.get(), kRequest, "Response") != 0) {
                    const char* from = d.dbus_message_get_path(message.get());
                    if (from != nullptr && path == from) {
                        // The response is copied into plain values before the message is freed.
                        return readResponse(message.get());
                    }
                } else if (d.dbus_message_is_signal(message.get(), DBUS_INTERFACE_LOCAL, "Disconnected") !=
                           0) {
                    return unexpected(failure(Error::Code::noServer,
                                              "the session bus closed the connection during " + what));
                }
            }
            // Checked only after the queue is empty, so a response that came in with the last read
            // still counts even when the time is up.
            if (deadline.passed()) {
                return unexpected(failure(
                    Error::Code::noAnswer,
                    "no answer to " + what + " within " + std::to_string(deadline.limit().count()) + " ms"));
            }
            // Reads into the queue without dispatching, and the loop then pops what came. It may
            // return early with nothing of interest, in which case the next round waits for the
            // time that remains. Zero means the connection has gone.
            if (d.dbus_connection_read_write(connection_.get(), deadline.remainingMs()) == 0) {
                return unexpected(
                    failure(Error::Code::noServer, "the session bus closed the connection during " + what));
            }
        }
    }

  private:
    explicit Bus(Connection connection) : connection_(std::move(connection)) {}

    Connection connection_;
    std::string uniqueName_;
};

// Bus::connect on a thread of its own, waited for at most `limit`. libdbus authenticates a new
// connection without a time limit, so a bus that accepts the connection and never answers would
// block it for good; past the limit that thread is left behind, blocked in a read, and ends with
// the process (the connection it may still make is closed there).
Expected<Bus, Error> connectWithin(milliseconds limit) {
    using Outcome = Expected<Bus, Error>;
    // The task is shared because the thread may outlive this function, which then must not own
    // what the thread still runs. The limit is captured by value for the same reason.
    auto task =
        std::make_shared<std::packaged_task<Outcome()>>([limit] { return Bus::connect(Deadline(limit)); });
    // A future from a packaged_task does not wait in its destructor, unlike one from std::async.
    // That is what lets the timeout below return while the thread is still blocked.
    auto outcome = task->get_future();
    try {
        // Starting a thread throws when the system has no resources for one; the exception is
        // turned into an Error here.
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error& error) {
        return unexpected(
            failure(Error::Code::noServer, std::string("cannot start a thread: ") + error.what()));
    }
    if (outcome.wait_for(limit) != std::future_status::ready) {
        return unexpected(failure(Error::Code::noServer, "the session bus did not greet us within " +
                                                             std::to_string(limit.count()) + " ms"));
    }
    // Moves the connection out to the caller, or passes on the error that Bus::connect reported.
    return outcome.get();
}

// This connection's part of the portal's request and session paths: the unique name without its
// colon, dots written as underscores.
std::string senderPart(const std::string& uniqueName) {
    // For example, ":1.42" becomes "1_42". A dot is not allowed in an object path element.
    std::string part = uniqueName.substr(uniqueName.starts_with(':') ? 1 : 0);
    std::replace(part.begin(), part.end(), '.', '_');
    return part;
}

// A token no other request of this process uses, valid as an object path element.
std::string newToken() {
    static unsigned counter = 0;
    // With PID 4711 the first token is "tavrin4711_1". The underscore keeps PID 12 with count 3
    // apart from PID 1 with count 23.
    return "tavrin" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Reads the interface's properties with a single GetAll and judges from them whether screen
// casting can work. Success means that a version was found and at least one source type is
// offered.
Expected<ScreenCastSupport, Error> supportOn(Bus& bus, const Deadline& deadline) {
    auto reply =
        bus.call(methodCall(kPortalName, kPortalPath, kProperties, "GetAll", {std::string(kScreenCast)}),
                 deadline, "GetAll of " + std::string(kScreenCast));
    if (!reply) {
        // A portal without the interface answers that it has no such interface.
        if (reply.error().code == Error::Code::refused &&
            reply.error().message.find(DBUS_ERROR_INVALID_ARGS) != std::string::npos) {
            return unexpected(failure(Error::Code::unsupported, reply.error().message));
        }
        return unexpected(reply.error());
    }
    std::optional<std::uint32_t> version;
    std::uint32_t sourceTypes = 0;
    DBusMessageIter iter;
    if (dbus().dbus_message_iter_init(reply.value().get(), &iter) != 0) {
        forEachOption(&iter, [&](const std::string& key, DBusMessageIter* value) {
            if (key == "version") {
                version = readUint32(value);
            } else if (key == "AvailableSourceTypes") {
                sourceTypes = readUint32(value).value_or(0);
            }
        });
    }
    // Covers an empty answer as well as a version that is missing or not a uint32.
    if (!version) {
        return unexpected(failure(Error::Code::unsupported,
                                  "the portal describes no " + std::string(kScreenCast) + " interface"));
    }
    // A portal configured for a backend that is not running still has the interface, with nothing
    // behind it.
    if (sourceTypes == 0) {
        return unexpected(failure(Error::Code::unsupported,
                                  "the portal's " + std::string(kScreenCast) +
                                      " interface offers no source type: no backend provides it"));
    }
    return ScreenCastSupport{*version, sourceTypes};
}

// One portal method that answers with a request object: watches the request, calls the method
// (its options get the request's handle_token) and waits for the request's Response. A request
// left unanswered is closed, which dismisses any dialog it showed.
class PortalRequests {
  public:
    // Keeps references to the bus and the timeouts, so both have to outlive this object. The
    // unique name is converted once, as it stays the same for the life of the connection.
    PortalRequests(Bus& bus, const PortalTimeouts& timeouts)
        : bus_(bus), timeouts_(timeouts), sender_(senderPart(bus.uniqueName())) {}

    std::string sessionPath(const std::string& token) const {
        // Predicts the path of a session from its token, such as
        // "/org/freedesktop/portal/desktop/session/1_42/tavrin4711_1". This gives a path to close
        // even when no handle ever arrives.
        return std::string(kPortalPath) + "/session/" + sender_ + "/" + token;
    }

    Expected<Response, Error> run(const char* method, const std::vector<Argument>& arguments, Options options,
                                  milliseconds responseLimit) {
        const std::string token = newToken();
        // Working out the path beforehand allows the watch to be set before the call. The portal
        // may send Response as soon as it has the request, possibly before our reply is read, and
        // a later watch could miss it.
        const std::string expected = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
        if (auto watched = bus_.watchRequest(expected, Deadline(timeouts_.portalAnswer)); !watched) {
            return unexpected(watched.error());
        }
        // `options` is this method's own copy, so the token does not reach the caller's list.
        options.insert(options.begin(), {"handle_token", token});
        // Each step gets a fresh deadline, so one run can take longer than portalAnswer and
        // responseLimit taken singly. The reply names the request only; it says nothing about its
        // outcome.
        auto reply = bus_.call(methodCall(kPortalName, kPortalPath, kScreenCast, method, arguments, options),
                               Deadline(timeouts_.portalAnswer), method);
        if (!reply) {
            return unexpected(reply.error());
        }
        // Portals older than handle tokens answer with a path of their own.
        std::string handle = expected;
        DBusMessageIter iter;
        if (dbus().dbus_message_iter_init(reply.value().get(), &iter) != 0) {
            handle = readText(&iter).value_or(expected);
        }
        // The first match rule names the predicted path, so a different one gets a rule of its
        // own.
        if (handle != expected) {
            if (auto watched = bus_.watchRequest(handle, Deadline(timeouts_.portalAnswer)); !watched) {
                return unexpected(watched.error());
            }
        }
        auto response = bus_.waitForResponse(handle, Deadline(responseLimit), method);
        // The other error waitForResponse gives is noServer, and then there is no connection left
        // to send Close on. A response that did arrive ends the request by itself.
        if (!response && response.error().code == Error::Code::noAnswer) {
            closeObject(handle, kRequest);
        }
        return response;
    }

    // Closes a request or session; its answer is not needed.
    void closeObject(const std::string& path, const char* interface) {
        (void)bus_.call(methodCall(kPortalName, path, interface, "Close", {}), Deadline(timeouts_.close),
                        std::string(interface) + ".Close");
    }

  private:
    Bus& bus_;
    const PortalTimeouts& timeouts_;
    std::string sender_;
};

// The session a request opened, closed when the request is over, whatever its outcome.
class SessionCloser {
  public:
    SessionCloser(PortalRequests& requests, std::string path) : requests_(requests), path_(std::move(path)) {}
    // Sends Close and waits for at most timeouts_.close, ignoring the outcome. It still uses the
    // requests object and the bus behind it, so the closer has to be declared after both and is
    // destroyed before them.
    ~SessionCloser() { requests_.closeObject(path_, kSession); }
    // A copy would close the same session a second time.
    SessionCloser(const SessionCloser&) = delete;
    SessionCloser& operator=(const SessionCloser&) = delete;

    // Replaces the predicted path with the one the portal gave, so that the destructor closes the
    // session that really exists.
    void setPath(std::string path) { path_ = std::move(path); }
    const std::string& path() const { return path_; }

  private:
    PortalRequests& requests_;
    std::string path_;
};

// What a response that is not a success means: the user cancelled (false) or the portal gave up.
Expected<bool, Error> unsuccessful(const Response& response, const char* method) {
    // Expects a code other than success. Code 1 gives false, a normal result and not an error;
    // code 2, for instance, gives a refused error that names the method and the code.
    if (response.code == kResponseCancelled) {
        return false;
    }
    return unexpected(failure(Error::Code::refused, std::string("the portal ended ") + method +
                                                        " (response " + std::to_string(response.code) + ")"));
}

}  // namespace

Expected<ScreenCastSupport, Error> DesktopPortal::screenCastSupport() {
    // Has to come first: even constructing a BusError calls through the table that this fills.
    if (auto loaded = loadLibdbus(); !loaded) {
        return unexpected(loaded.error());
    }
    // Started before connecting, so that the greeting and the property query share one limit. If
    // connecting takes 300 ms of 1000, about 700 ms remain for the query.
    const Deadline deadline(timeouts_.check);
    auto bus = connectWithin(timeouts_.check);
    if (!bus) {
        return unexpected(bus.error());
    }
    return supportOn(bus.value(), deadline);
}

// True means that the user chose a source, false that the user cancelled, and an error covers the
// rest. No step starts unless the one before it succeeded, and an early return after the session
// object exists still closes the session.
Expected<bool, Error> DesktopPortal::requestScreenCast() {
    if (auto loaded = loadLibdbus(); !loaded) {
        return unexpected(loaded.error());
    }
    auto bus = connectWithin(timeouts_.portalAnswer);
    if (!bus) {
        return unexpected(bus.error());
    }
    // Asked before any session is made, so a portal without a usable backend gives a clear error
    // and no dialog. The source types it reports are needed again below.
    const auto support = supportOn(bus.value(), Deadline(timeouts_.portalAnswer));
    if (!support) {
        return unexpected(support.error());
    }
    PortalRequests requests(bus.value(), timeouts_);
    const std::string sessionToken = newToken();
    // Closed at the end even when CreateSession seemed to fail: the portal may have opened it.
    SessionCloser session(requests, requests.sessionPath(sessionToken));

    const auto created =
        requests.run("CreateSession", {}, {{"session_handle_token", sessionToken}}, timeouts_.portalAnswer);
    if (!created) {
        return unexpected(created.error());
    }
    if (created.value().code != kResponseSuccess) {
        return unsuccessful(created.value(), "CreateSession");
    }
    // The portal's own handle wins over the predicted path. Without one the prediction stays in
    // use, both for the calls below and for closing.
    if (!created.value().sessionHandle.empty()) {
        session.setPath(created.value().sessionHandle);
    }

    // Keeps the offered types that we ask for: 7 & 3 gives 3, and 2 & 3 gives 2. If 4 is the only
    // type offered, the result is 0, and the request falls back to monitors (1).
    std::uint32_t types = support.value().sourceTypes & kMonitorAndWindow;
    if (types == 0) {
        types = 1;
    }
    // From here on the response may take as long as timeouts_.userChoice, while the reply to the
    // call itself is still bound by portalAnswer inside run.
    const auto selected = requests.run("SelectSources", {ObjectPath{session.path()}},
                                       {{"types", types}, {"multiple", false}}, timeouts_.userChoice);
    if (!selected) {
        return unexpected(selected.error());
    }
    if (selected.value().code != kResponseSuccess) {
        return unsuccessful(selected.value(), "SelectSources");
    }

    const auto started =
        requests.run("Start", {ObjectPath{session.path()}, std::string()}, {}, timeouts_.userChoice);
    if (!started) {
        return unexpected(started.error());
    }
    if (started.value().code != kResponseSuccess) {
        return unsuccessful(started.value(), "Start");
    }
    // A success code alone is not enough: a response whose "streams" entry is missing, empty or
    // not an array counts as a failure.
    if (!started.value().hasStreams) {
        return unexpected(failure(Error::Code::refused, "the portal started the session with no source"));
    }
    // The result is computed before `session` is destroyed, so the caller learns of the choice
    // after the session has been asked to close and gets no open stream.
    return true;
}

}  // namespace tavrin::portal
