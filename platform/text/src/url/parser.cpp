// The basic URL parser: one method per state of the standard's state machine, run over the bytes
// of well-formed UTF-8. Every code point that matters to the machine is ASCII, and non-ASCII bytes
// are always percent-encoded or handed to the host parser whole, so bytes serve as code points.

#include <utility>

#include "platform/text/url.hpp"
#include "url/ascii.hpp"
#include "url/host_parsing.hpp"
#include "url/input.hpp"
#include "url/percent_encoding.hpp"
#include "url/schemes.hpp"

namespace platform::text {
namespace detail {
namespace {

// Lies outside the byte range 0 to 255, so a handler can tell the end of input from any byte, NUL
// included.
constexpr int kEof = -1;

// A full address with a special scheme other than file, and no base, goes from the scheme states
// through the two slash states to authority, host, an optional port, path_start and path. The
// relative states need a base.
enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// Takes '|' as well as ':'; path() rewrites it to ':' when it stores the segment.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C:" count, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view text) {
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
    if (text.size() == 2) return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Matches an escaped dot in either letter case too, so "%2E" is dropped from a path just like ".".
bool is_single_dot_segment(std::string_view segment) { return segment == "." || ascii_iequals(segment, "%2e"); }

bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
           ascii_iequals(segment, "%2e%2e");
}

}  // namespace

// Runs the state machine over one input. run() calls the handler of the current state with the
// current byte and then moves on by one, so a handler that wants the next state to see the same
// byte steps `pointer_` back first. `buffer_` collects text across calls and, apart from the
// scheme's first letter and a drive letter in file_host(), is empty when the state changes.
class UrlParser {
public:
    // Neither argument is copied, so both must outlive the parser. `base` is null when there is
    // none.
    UrlParser(std::string_view input, const Url* base) : input_(input), base_(base) {}

    std::expected<Url, UrlError> run() {
        const auto size = static_cast<std::ptrdiff_t>(input_.size());
        // The end of input is a step too: handlers run with kEof so that they can store what they
        // hold. If one steps back there, the pointer is below `size` again and the next state gets
        // kEof in turn; the loop ends once a handler leaves the pointer at the end.
        while (true) {
            if (auto step = run_state(c()); !step) return std::unexpected(step.error());
            if (pointer_ >= size) break;
            ++pointer_;
        }
        return std::move(url_);
    }

private:
    using Step = std::expected<void, UrlError>;

    int c() const {
        if (pointer_ < 0 || pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) return kEof;
        return static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]);
    }
    // Needs a pointer between 0 and the input's size; at the end it gives an empty view.
    std::string_view from_pointer() const { return input_.substr(static_cast<std::size_t>(pointer_)); }
    bool remaining_starts_with(char next) const {
        auto after = static_cast<std::size_t>(pointer_ + 1);
        return after < input_.size() && input_[after] == next;
    }
    bool special() const { return url_.special_; }
    // A backslash counts as a slash for special schemes alone, so set_scheme() has to come before
    // this test.
    bool is_slash(int c) const { return c == '/' || (special() && c == '\\'); }
    bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

    // Throws std::bad_variant_access when the path is held as a string, so it must not be called
    // for opaque paths.
    std::vector<std::string>& segments() { return std::get<std::vector<std::string>>(url_.path_); }
    const std::vector<std::string>& base_segments() const { return base_->path_segments(); }

    void set_scheme(std::string scheme) {
        url_.special_ = is_special_scheme(scheme);
        url_.scheme_ = std::move(scheme);
    }
    void start_query() {
        // An empty but present query differs from none, so "a?" gives a query of length 0.
        url_.query_.emplace();
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment_.emplace();
        state_ = State::fragment;
    }
    void shorten_path() {
        auto& path = segments();
        // A drive letter that is the whole file path stays, so ".." after "C:" leaves "C:" in
        // place.
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    void copy_base_authority() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.port_ = base_->port_;
    }

    Step run_state(int c) {
        switch (state_) {
            case State::scheme_start: return scheme_start(c);
            case State::scheme: return scheme(c);
            case State::no_scheme: return no_scheme(c);
            case State::special_relative_or_authority: return special_relative_or_authority(c);
            case State::path_or_authority: return path_or_authority(c);
            case State::relative: return relative(c);
            case State::relative_slash: return relative_slash(c);
            case State::special_authority_slashes: return special_authority_slashes(c);
            case State::special_authority_ignore_slashes: return special_authority_ignore_slashes(c);
            case State::authority: return authority(c);
            case State::host: return host(c);
            case State::port: return port(c);
            case State::file: return file(c);
            case State::file_slash: return file_slash(c);
            case State::file_host: return file_host(c);
            case State::path_start: return path_start(c);
            case State::path: return path(c);
            case State::opaque_path: return opaque_path(c);
            case State::query: return query(c);
            case State::fragment: return fragment(c);
        }
        return {};
    }

    Step scheme_start(int c) {
        if (is_ascii_alpha(c)) {
            buffer_ += ascii_lower(static_cast<char>(c));
            state_ = State::scheme;
        } else {
            state_ = State::no_scheme;
            --pointer_;
        }
        return {};
    }

    Step scheme(int c) {
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += ascii_lower(static_cast<char>(c));
            return {};
        }
        if (c != ':') {
            // Not a scheme after all: read the whole input again as a relative reference.
            buffer_.clear();
            state_ = State::no_scheme;
            // run() adds one afterwards, so this restarts at offset 0.
            pointer_ = -1;
            return {};
        }
        set_scheme(std::exchange(buffer_, {}));
        if (url_.scheme_ == "file") {
            state_ = State::file;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // With a base of the same special scheme, "http:x" is a relative reference; without
            // one, the slashes are optional and x is the host.
            state_ = State::special_relative_or_authority;
        } else if (special()) {
            state_ = State::special_authority_slashes;
        } else if (remaining_starts_with('/')) {
            state_ = State::path_or_authority;
            ++pointer_;
        } else {
            // Puts the string alternative into the variant, which opaque_path() needs in order to
            // append.
            url_.path_ = std::string();
            state_ = State::opaque_path;
        }
        return {};
    }

    Step no_scheme(int c) {
        // A base with an opaque path has no segments to resolve against, so it accepts nothing but
        // a fragment.
        if (base_ == nullptr || (base_->has_opaque_path() && c != '#')) {
            return std::unexpected(UrlError::missing_scheme);
        }
        if (base_->has_opaque_path()) {
            set_scheme(base_->scheme_);
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            start_fragment();
        } else {
            state_ = base_->scheme_ == "file" ? State::file : State::relative;
            --pointer_;
        }
        return {};
    }

    Step special_relative_or_authority(int c) {
        if (c == '/' && remaining_starts_with('/')) {
            state_ = State::special_authority_ignore_slashes;
            ++pointer_;
        } else {
            state_ = State::relative;
            --pointer_;
        }
        return {};
    }

    Step path_or_authority(int c) {
        if (c == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step relative(int c) {
        set_scheme(base_->scheme_);
        if (is_slash(c)) {
            state_ = State::relative_slash;
            return {};
        }
        copy_base_authority();
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            // Anything else replaces the last segment and drops the query: "c" against a base of
            // "/a/b?q" gives "/a/c". An empty reference keeps both.
            url_.query_.reset();
            shorten_path();
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step relative_slash(int c) {
        // Two slashes start a new authority, as in "//host/x"; one slash keeps the base's
        // authority but not its path.
        if (special() && is_slash(c)) {
            state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
            state_ = State::authority;
        } else {
            copy_base_authority();
            state_ = State::path;
            --pointer_;
        }
        return {};
    }

    Step special_authority_slashes(int c) {
        state_ = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
            ++pointer_;
        } else {
            --pointer_;
        }
        return {};
    }

    Step special_authority_ignore_slashes(int c) {
        // Extra slashes and backslashes before the host are skipped, however many there are.
        if (c != '/' && c != '\\') {
            state_ = State::authority;
            --pointer_;
        }
        return {};
    }

    Step authority(int c) {
        if (c == '@') {
            // An earlier '@' turns out to belong to the credentials: for "a@b@h" the second '@'
            // adds "%40b" to the user name, and the host is h.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            for (char byte : buffer_) {
                // The first ':' parts the name from the password and is dropped; later ones belong
                // to the password.
                if (byte == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, byte, EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_authority(c)) {
            if (at_sign_seen_ && buffer_.empty()) return std::unexpected(UrlError::host_missing);
            // The buffered text is the host, so it is read again. With "ab" buffered and the
            // pointer at 9, this gives 6, and after run() adds one the host state starts at 7, the
            // "a".
            pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    Step take_host(State next) {
        auto parsed = parse_host(buffer_, !special());
        if (!parsed) return std::unexpected(parsed.error());
        url_.host_ = std::move(*parsed);
        buffer_.clear();
        state_ = next;
        return {};
    }

    Step host(int c) {
        // Colons within brackets belong to an IPv6 address, not to a port.
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return std::unexpected(UrlError::host_missing);
            return take_host(State::port);
        }
        if (ends_authority(c)) {
            // Steps back so that path_start sees the delimiter itself; after ':' there is no step
            // back, because the port begins at the next byte.
            --pointer_;
            // Other schemes may have an empty host, which parse_host turns into Host::empty().
            if (special() && buffer_.empty()) return std::unexpected(UrlError::host_missing);
            return take_host(State::path_start);
        }
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c);
        return {};
    }

    Step port(int c) {
        if (is_ascii_digit(c)) {
            buffer_ += static_cast<char>(c);
            return {};
        }
        if (!ends_authority(c)) return std::unexpected(UrlError::port_invalid);
        // A colon with no digits after it is allowed and sets no port.
        if (!buffer_.empty()) {
            std::uint32_t value = 0;
            for (char digit : buffer_) {
                value = value * 10 + static_cast<std::uint32_t>(digit - '0');
                // Checking after each digit keeps `value` at most 655359, so it cannot overflow.
                if (value > 65535) return std::unexpected(UrlError::port_out_of_range);
            }
            auto port = static_cast<std::uint16_t>(value);
            if (port == default_port(url_.scheme_)) {
                // The scheme's default port is stored as no port, so spelling it out changes
                // nothing in the result.
                url_.port_.reset();
            } else {
                url_.port_ = port;
            }
            buffer_.clear();
        }
        state_ = State::path_start;
        --pointer_;
        return {};
    }

    Step file(int c) {
        set_scheme("file");
        // Set first, so that a file URL has a host even when no base supplies one.
        url_.host_ = Host::empty();
        if (c == '/' || c == '\\') {
            state_ = State::file_slash;
            return {};
        }
        if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (c == '?') {
                start_query();
                return {};
            }
            if (c == '#') {
                start_fragment();
                return {};
            }
            if (c == kEof) return {};
            url_.query_.reset();
            // A reference with its own drive replaces the base path as a whole; otherwise
            // shorten_path() takes off the last segment.
            if (starts_with_windows_drive_letter(from_pointer())) {
                segments().clear();
            } else {
                shorten_path();
            }
        }
        state_ = State::path;
        --pointer_;
        return {};
    }

    Step file_slash(int c) {
        if (c == '/' || c == '\\') {
            state_ = State::file_host;
            return {};
        }
        if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            // A path from the root stays on the base's drive: "/x" against "C:/a" gives "C:/x",
            // unless the reference names a drive itself.
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_segments().empty() &&
                is_normalized_windows_drive_letter(base_segments()[0])) {
                segments().push_back(base_segments()[0]);
            }
        }
        state_ = State::path;
        --pointer_;
        return {};
    }

    Step file_host(int c) {
        if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
            buffer_ += static_cast<char>(c);
            return {};
        }
        --pointer_;
        if (is_windows_drive_letter(buffer_)) {
            // "file://C:/": the drive letter is the path's first segment, so the buffer stays.
            state_ = State::path;
            return {};
        }
        if (buffer_.empty()) {
            url_.host_ = Host::empty();
            state_ = State::path_start;
            return {};
        }
        if (auto step = take_host(State::path_start); !step) return step;
        // A file host of "localhost" means the same as no host, so it is stored as empty.
        if (url_.host_->kind() == HostKind::domain && url_.host_->serialized() == "localhost") {
            url_.host_ = Host::empty();
        }
        return {};
    }

    Step path_start(int c) {
        if (special()) {
            // Taken even at the end of input, where path() stores one empty segment, so a special
            // URL is not left without a path.
            state_ = State::path;
            if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            state_ = State::path;
            if (c != '/') --pointer_;
        }
        return {};
    }

    Step path(int c) {
        bool slash = is_slash(c);
        if (c != kEof && !slash && c != '?' && c != '#') {
            append_percent_encoded(buffer_, static_cast<char>(c), EncodeSet::path);
            return {};
        }
        if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // A trailing dot segment leaves an empty one behind, so "/a/b/.." becomes "/a/";
            // before a slash the next segment follows anyway.
            if (!slash) segments().emplace_back();
        } else if (is_single_dot_segment(buffer_)) {
            if (!slash) segments().emplace_back();
        } else {
            // Just the first segment of a file path can be a drive; "C|" is stored as "C:", the
            // form shorten_path() and file_slash() look for.
            if (url_.scheme_ == "file" && segments().empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            segments().push_back(std::move(buffer_));
        }
        // A moved-from string has no guaranteed content, so it is cleared before the next segment.
        buffer_.clear();
        if (c == '?') start_query();
        if (c == '#') start_fragment();
        return {};
    }

    Step opaque_path(int c) {
        auto& path = std::get<std::string>(url_.path_);
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c == ' ') {
            // A space right before the query or fragment is encoded, so that it survives a
            // later removal of that query or fragment.
            path += remaining_starts_with('?') || remaining_starts_with('#') ? "%20" : " ";
        } else if (c != kEof) {
            append_percent_encoded(path, static_cast<char>(c), EncodeSet::c0_control);
        }
        return {};
    }

    Step query(int c) {
        if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            // Relies on start_query() having run, since `query_` is dereferenced without a check.
            append_percent_encoded(*url_.query_, static_cast<char>(c), special() ? EncodeSet::special_query : EncodeSet::query);
        }
        return {};
    }

    Step fragment(int c) {
        if (c != kEof) append_percent_encoded(*url_.fragment_, static_cast<char>(c), EncodeSet::fragment);
        return {};
    }

    std::string_view input_;
    const Url* base_;
    Url url_;
    State state_ = State::scheme_start;
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    // Stays set across '@' signs, so once a password has begun, text before a later '@' is added
    // to it.
    bool password_token_seen_ = false;
    // Signed, because stepping back from the first byte, or restarting, gives -1 until run() adds
    // one.
    std::ptrdiff_t pointer_ = 0;
};

}  // namespace detail

namespace {

std::expected<Url, UrlError> parse_prepared(std::string_view input, const Url* base) {
    // Must live until run() returns, since the parser's input may be a view of it.
    std::string storage;
    std::string_view prepared = detail::prepare_input(input, storage);
    return detail::UrlParser(prepared, base).run();
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view input) { return parse_prepared(input, nullptr); }

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) { return parse_prepared(input, &base); }

}  // namespace platform::text
