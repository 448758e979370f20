// The URL parser against Node's `new URL()` as the oracle, and the address guard's classes.
#include "tarn/http/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tarn/http/address_guard.hpp"

namespace tarn::http {
namespace {

// Inputs where browsers agree on a reading; the expected values come from Node at test time.
const char* const kInputs[] = {
    "http://example.com/",
    "HTTPS://EXAMPLE.COM:443/a/../b/./c?q=1#f",
    "http://Example.COM:8080",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://0177.0.0.1/",
    "http://127.1/",
    "http://127.0.0.1./",
    "http://0x7F000001/",
    "http://0xc0.0250.1/",
    "http://1.2.3.4.5/",
    "http://256.0.0.1/",
    "http://1.2.3.256/",
    "http://1.65536/",
    "http://4294967295/",
    "http://4294967296/",
    "http://0x/",
    "http://09.1/",
    "http://1.2.3.09/",
    "http://foo.09/",
    "http://foo.0x1/",
    "http://[::1]/",
    "http://[0:0:0:0:0:0:0:1]:80/",
    "http://[::ffff:127.0.0.1]/",
    "http://[::127.0.0.1]/",
    "http://[fe80::1]/",
    "http://[FD00:EC2::254]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1::]/",
    "http://[::1.2.3]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1/",
    "http://bücher.example/",
    "http://BÜCHER.example/",
    "http://xn--bcher-kva.example/",
    "http://faß.de/",
    "http://%62%C3%BCcher.example/",
    // UTS #46 as the standard runs it: every "xn--" label decodes to a valid label, symbols
    // valid there (not in IDNA 2008) are names, joiners are checked, hyphens and lengths not.
    "http://xn--a/",
    "http://XN--A.example/",
    "http://xn--/",
    "http://a.xn--/",
    "http://xn--a-ecp.ru/",
    "http://xn--u-ccb.com/",
    "http://xn--zca.example/",
    "http://xn--tda.com/",
    "http://\u2603.net/",
    "http://xn--n3h.net/",
    "http://\U0001F4A9.la/",
    "http://a\u200Db.example/",
    "http://\uFB00.example/",
    "http://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.com/",
    "http://\u0130.example/",
    "http://x\u00ADy.example/",
    "http://\u05D0\u05D1.example/",
    "http://ab--cd.example/",
    "http://-x.example/",
    "http://x-.example/",
    "http://a..b/",
    // A decoded NUL in a host that also needs IDNA: no host, not the part before the NUL.
    "http://127.0.0.1%00%C3%BC.example/",
    "http://b%C3%BCcher%00.example/",
    "http://a%00b.example/",
    "http://ex%41mple.com/",
    "http://exa mple.com/",
    "http://a<b/",
    "http://user:pa ss@host.example:81/p a t h?q u#f g",
    "http://@host/",
    "http://user@/",
    "http:///example.com/x",
    "http:\\\\example.com\\a\\b",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:8x/",
    "https://example.com:443/",
    "http://example.com:/",
    "  http://example.com/\t\n ",
    "ftp://x/",
    "FTP://x:21/",
    "file:///etc/passwd",
    "file://localhost/tmp",
    "file://example.com:/a",
    "file://example.com:80/a",
    "file://[::1]:/a",
    "file://:/a",
    "mailto:someone@example.com",
    "foo://Host.Example/A",
    "not a url",
    "http://",
    "http:",
    "//example.com/",
    "1http://x/",
    "http://exam_ple.com/",
    "http://a.b.c.d.e.f/",
    "http://localhost/",
    "http://169.254.169.254/latest",
    "http://example.com/%7e/%zz",
    "http://example.com/?a='b'",
    "ws://example.com/",
    // Clone addresses: scp style, drive letters, UNC and relative paths, odd schemes.
    "git@github.com:user/repo.git",
    "user@host:path/r.git",
    "C:\\x",
    "c:/repos/r",
    "\\\\server\\share\\r.git",
    "../r.git",
    "r.git",
    "/srv/r.git",
    "HTTPS://127.0.0.1:9/r.git",
    "Git://host/r.git",
    "file:///s",
    "FILE:r",
    "ext::sh -c x",
    "ext::sh -c touch% x",
    "ssh:///x",
    "git://",
    "ssh://git@host:22/r.git",
    "http://a b/r.git",
    "git+ssh://host/r.git",
    "-upload-pack=x:y",
};

// Quotes s as a JSON string so that JSON.parse gives back the same text. Quotes, backslashes and
// bytes below 0x20 are escaped; bytes from 0x80 up pass through, so UTF-8 input stays UTF-8. The
// loop variable is unsigned because a signed char would make those bytes negative and send them
// into the control-character branch.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\')
      out += std::string("\\") + char(c);
    else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else
      out += char(c);
  }
  return out + "\"";
}

// One input for both parsers. base is not owned, so the text it points to has to outlive the case;
// the tests here pass string literals.
struct Case {
  std::string input;
  const char* base = nullptr; // absolute input when null
};

// Node's reading of each case, one line per case: "OK", href, protocol, host, hostname and port
// separated by tabs, or "ERR".
std::vector<std::string> node_readings(const std::vector<Case>& cases) {
  // The inputs travel in a file, not on the command line, since they hold quotes, backslashes,
  // spaces and line feeds that a shell would change. The process id keeps test processes running
  // at the same time from overwriting each other's file.
  auto file = std::filesystem::temp_directory_path() /
              ("tarn-url-inputs-" + std::to_string(::getpid()) + ".json");
  {
    // The inner block closes the stream, which flushes it, before node opens the file.
    std::ofstream out(file);
    out << "[";
    for (size_t i = 0; i < cases.size(); ++i)
      out << (i ? "," : "") << "[" << json_string(cases[i].input) << ","
          << (cases[i].base ? json_string(cases[i].base) : "null") << "]";
    out << "]";
  }
  // The script stands between double quotes in a shell command, so it uses single quotes for its
  // own strings and holds no dollar sign or backquote. With node -e the first argument after the
  // script is process.argv[1]. A null base needs its own branch, because new URL(s, null) would
  // take the word "null" as the base and throw. The try sits inside the loop: an input Node
  // refuses still prints its one line, which keeps line i matched to case i.
  const std::string script =
      "const fs=require('fs');const cases=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
      "for(const [s,b] of cases){try{const u=b===null?new URL(s):new URL(s,b);"
      "console.log(['OK',u.href,u.protocol,u.host,u.hostname,u.port].join('\\t'));}"
      "catch(e){console.log('ERR');}}";
  std::string cmd = "node -e \"" + script + "\" " + file.string();
  std::string out;
  // If the pipe cannot be opened or node is not installed, out stays empty and the caller's count
  // check reports it.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    // fread does not terminate the buffer, so exactly n bytes are appended.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    pclose(p);
  }
  // pclose has waited for node to end by now, so the file is no longer being read.
  std::filesystem::remove(file);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Runs all cases through one node process, then parses each with Url::parse and compares the two
// readings field by field. The ASSERT macros return from this function alone, which is why it
// returns void; a failed one skips the remaining cases, while a failed EXPECT lets them go on.
void expect_node_agrees(const std::vector<Case>& cases) {
  const auto lines = node_readings(cases);
  // Has to come before the loop, which indexes lines by case number.
  ASSERT_EQ(lines.size(), cases.size()) << "node gave no answer for some inputs";
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string where = c.input + (c.base ? std::string(" against ") + c.base : "");
    // Starts as a failure and stays one if the base itself does not parse. Node's constructor also
    // throws on a bad base, so both sides then count as refusing the input.
    std::expected<Url, std::string> ours = std::unexpected("no base");
    if (!c.base)
      ours = Url::parse(c.input);
    else if (auto base = Url::parse(c.base))
      ours = Url::parse(c.input, *base);
    if (lines[i] == "ERR") {
      // The message is built just when the expectation fails, which is when ours holds a value for
      // href() to read.
      EXPECT_FALSE(ours.has_value()) << where << " parsed as " << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << where << ": node reads " << lines[i];
    std::string port = ours->port ? std::to_string(*ours->port) : "";
    std::string host = ours->host + (port.empty() ? "" : ":" + port);
    // Without a host, Node's host field is empty. The hostname field below is still taken from
    // ours->host, so that has to be empty too.
    std::string expected_host = ours->host_kind == HostKind::none ? "" : host;
    EXPECT_EQ(lines[i], "OK\t" + ours->href() + "\t" + ours->scheme + ":\t" + expected_host + "\t" +
                            ours->host + "\t" + port)
        << where;
  }
}

TEST(UrlTest, AgreesWithNode) {
  std::vector<Case> cases;
  for (const char* in : kInputs)
    cases.push_back({in});
  expect_node_agrees(cases);
}

// Redirect targets: relative references of every form against http bases, and the inputs that
// a guard and libcurl could read differently.
TEST(UrlTest, ReferencesAgainstABaseAgreeWithNode) {
  // The first base has credentials, a port, a nested path, a query and a fragment, so it shows
  // which parts a reference keeps: "?r=2" keeps the path /a/b, "../x" gives /x, and "" keeps the
  // query but drops the fragment. The https base tells same-scheme references from others:
  // "http:x" is relative to an http base but names the host x against this one. The third has an @
  // and a host-like text in its path, which must not be taken for an authority.
  const char* const bases[] = {"http://u:p@h.test:8080/a/b?q=1#f", "https://h.test/",
                               "http://127.0.0.1/@evil.test:81/x"};
  const char* const references[] = {"",
                                    "x",
                                    "x/../y",
                                    "../x",
                                    "../../../../x",
                                    "./",
                                    "..",
                                    "?",
                                    "?r=2",
                                    "#",
                                    "#g",
                                    "/",
                                    "/x?y#z",
                                    "//other.test/x",
                                    "\\\\other.test\\x",
                                    "/\\other.test/x",
                                    "\\/other.test",
                                    "///other.test",
                                    "http:x",
                                    "http:/x",
                                    "http://other.test",
                                    "http:\\\\other.test",
                                    "HTTP:x",
                                    "https:x",
                                    "https:/x",
                                    "ftp:x",
                                    "mailto:a@b",
                                    "a:b",
                                    "  /x \t",
                                    "/x\ty\nz",
                                    "//u\\@127.0.0.1:9/x",
                                    "http://pub.test\\@127.0.0.1:9/secret",
                                    "//[::1%25lo]/",
                                    "//h.test./",
                                    "//127.0.0.1./",
                                    "//a%40b/",
                                    "//a%3a9/",
                                    "/%2e%2E/x",
                                    "x y",
                                    "//@/",
                                    "//bücher.example/",
                                    "\t",
                                    "http://x:99999/"};
  // Pairs every reference with every base, since the same text can resolve differently against
  // each.
  std::vector<Case> cases;
  for (const char* base : bases)
    for (const char* ref : references)
      cases.push_back({ref, base});
  // A mailto base has no hierarchical path, so a relative "x" cannot be resolved against it and
  // both parsers have to refuse.
  cases.push_back({"x", "mailto:a@b"});
  expect_node_agrees(cases);
}

// Checks what the comparison with Node cannot see: the kind of host, the numeric IPv4 value and
// the port with its default filled in.
TEST(UrlTest, HostKindsAndNumbers) {
  auto v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host_kind, HostKind::ipv4);
  // The last part of a short IPv4 address fills the bytes that are left: 0x7f goes into the top
  // byte and 1 into the lower three, giving 0x7f000001.
  EXPECT_EQ(v4->ipv4, 0x7f000001u);
  auto v6 = Url::parse("http://[::ffff:127.0.0.1]:8080/");
  ASSERT_TRUE(v6);
  // An IPv4-mapped address keeps the kind ipv6 in the parser, so the guard has to look inside it
  // to find the IPv4 address.
  EXPECT_EQ(v6->host_kind, HostKind::ipv6);
  EXPECT_EQ(v6->port_or_default(), 8080);
  auto name = Url::parse("https://Bücher.Example/");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->host_kind, HostKind::domain);
  EXPECT_EQ(name->host, "xn--bcher-kva.example");
  // The text names no port, so this is the default of https.
  EXPECT_EQ(name->port_or_default(), 443);
}

TEST(AddressGuardTest, LiteralAddressClasses) {
  struct Case {
    const char* url;
    const char* why; // "" passes
  } cases[] = {
      {"http://127.0.0.1/", kBlockedLoopback},
      {"http://127.255.255.254/", kBlockedLoopback},
      {"http://0.0.0.0/", kBlockedLoopback},
      {"http://0.1.2.3/", kBlockedLoopback},
      {"http://0x7f.1/", kBlockedLoopback},
      {"http://2130706433/", kBlockedLoopback},
      {"http://[::1]/", kBlockedLoopback},
      {"http://[::]/", kBlockedLoopback},
      {"http://[::ffff:127.0.0.1]/", kBlockedLoopback},
      {"http://[::ffff:7f00:1]/", kBlockedLoopback},
      {"http://169.254.169.254/", kBlockedMetadata},
      {"http://[fd00:ec2::254]/", kBlockedMetadata},
      {"http://[::ffff:169.254.169.254]/", kBlockedMetadata},
      {"http://10.0.0.1/", kBlockedPrivate},
      {"http://172.16.0.1/", kBlockedPrivate},
      {"http://172.31.255.255/", kBlockedPrivate},
      {"http://192.168.0.1/", kBlockedPrivate},
      {"http://169.254.0.1/", kBlockedPrivate},
      {"http://100.64.0.1/", kBlockedPrivate},
      {"http://100.127.255.255/", kBlockedPrivate},
      {"http://[fe80::1]/", kBlockedPrivate},
      {"http://[febf::1]/", kBlockedPrivate},
      {"http://[fd00::1]/", kBlockedPrivate},
      {"http://[fc00::1]/", kBlockedPrivate},
      {"http://[::ffff:10.1.2.3]/", kBlockedPrivate},
      {"http://172.32.0.1/", ""},
      {"http://100.128.0.1/", ""},
      {"http://198.51.100.7/", ""},
      {"http://[2001:db8::1]/", ""},
      {"http://[fec0::1]/", ""},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    Request req{.url = url->href()};
    auto r = guard_request(*url, req);
    // An empty reason has the terminator as its first character, which selects the branch for
    // addresses that pass.
    if (*c.why) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.why) << c.url;
    } else {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    }
  }
}

TEST(AddressGuardTest, NamesAreResolvedAndEveryAddressChecked) {
  // "localhost" resolves through /etc/hosts to a loopback address.
  auto url = Url::parse("http://localhost:8080/");
  ASSERT_TRUE(url);
  // Left without a URL: the host to resolve comes from the Url argument.
  Request req;
  auto r = guard_request(*url, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBlockedLoopback);
  // A refused name must leave nothing pinned, or a caller could go on to connect to the blocked
  // address.
  EXPECT_TRUE(req.pinned_addresses.empty());

  // The .invalid top-level domain is reserved and never registered, so the lookup is expected to
  // fail. A failed lookup has to be a refusal that names the host, not a pass.
  auto missing = Url::parse("http://no-such-host.invalid/");
  ASSERT_TRUE(missing);
  auto m = guard_request(*missing, req);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "could not resolve host: no-such-host.invalid");
}

// Unlike guard_request, guard_redirect is given just the request and parses its url itself, so a
// text that does not parse is one more refusal. The same request is used again with a new url each
// time.
TEST(AddressGuardTest, RedirectTargetsAreParsedAndChecked) {
  Request req{.url = "ftp://example.com/"};
  EXPECT_EQ(guard_redirect(req).error(), "blocked scheme: ftp");
  req.url = "http://[::1]:9/";
  EXPECT_EQ(guard_redirect(req).error(), kBlockedLoopback);
  // The space falls inside the host, where it is forbidden; spaces are trimmed just at the ends of
  // the text.
  req.url = "http:// bad";
  EXPECT_EQ(guard_redirect(req).error(), "invalid URL");
}

} // namespace
} // namespace tarn::http
