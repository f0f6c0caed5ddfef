// The six formats: one document read alike, and malformed inputs failing cleanly.
#include <gtest/gtest.h>

#include <string>

#include "platform/config/config.h"
#include "tests/support/subprocess.h"

namespace {

// Feeds small documents in six formats to Parse and LoadFile and checks the resulting tree, or the
// error message, through Lookup and the text and boolean conversions. Parse takes the format by
// name, or an empty name to detect it from the text; LoadFile is tried with and without a file
// extension. Good inputs are compared by key, while bad ones are paired with a fragment that the
// message must contain. The bad inputs cover syntax errors, clashing keys, and trees that are too
// deep or too large. Tests share only constant tables and helpers, and those that need files use a
// temporary folder of their own.
struct FormatCase {
  const char* format;
  const char* text;
};

// server.address 8081, server.name "alpha", vorlane.autoMigrate true, in every format.
const FormatCase kSameDocument[] = {
    {"toml", "# c\n[server]\naddress = 8081\nname = \"alpha\"\n[vorlane]\nautoMigrate = true\n"},
    {"yaml", "# c\nserver:\n  address: 8081\n  name: alpha\nvorlane:\n  autoMigrate: true\n"},
    {"json", R"({"server": {"address": 8081, "name": "alpha"}, "vorlane": {"autoMigrate": true}})"},
    {"ini", "; c\n# c\n[server]\naddress = 8081\nname = \"alpha\"\n\n[vorlane]\nautoMigrate=true\n"},
    {"xml", "<?xml version=\"1.0\"?>\n<config><!-- c --><server><address>8081</address><name>alpha</name></server>"
            "<vorlane><autoMigrate>true</autoMigrate></vorlane></config>"},
    {"properties", "# c\n! c\nserver.address=8081\nserver.name: alpha\nvorlane.autoMigrate = true\n"},
};

// Values are compared through ToText and ToBool, so it does not matter whether a format delivers
// 8081 as a number or as text. A failing ASSERT leaves this helper only, and the caller goes on to
// its next way of reading.
void ExpectSameDocument(const conf::Value& v, const std::string& what) {
  SCOPED_TRACE(what);
  const conf::Value* address = conf::Lookup(v, "server.address");
  const conf::Value* name = conf::Lookup(v, "server.name");
  const conf::Value* migrate = conf::Lookup(v, "vorlane.autoMigrate");
  ASSERT_NE(address, nullptr) << v.dump();
  ASSERT_NE(name, nullptr) << v.dump();
  ASSERT_NE(migrate, nullptr) << v.dump();
  EXPECT_EQ(conf::ToText(*address), "8081");
  EXPECT_EQ(conf::ToText(*name), "alpha");
  EXPECT_TRUE(conf::ToBool(*migrate));
  // Lookup is case-sensitive in every format: the lower-case spelling must find nothing.
  EXPECT_EQ(conf::Lookup(v, "vorlane.automigrate"), nullptr);
}

TEST(Formats, SameDocumentInEveryFormat) {
  testsupport::TempDir dir;
  for (const auto& c : kSameDocument) {
    auto named = conf::Parse(c.text, c.format);
    ASSERT_TRUE(named.ok()) << c.format << ": " << named.error().Message();
    ExpectSameDocument(*named, std::string("format ") + c.format);

    // An empty format name makes Parse work out the format from the text alone.
    auto detected = conf::Parse(c.text, "");
    ASSERT_TRUE(detected.ok()) << c.format << " detected: " << detected.error().Message();
    ExpectSameDocument(*detected, std::string("detected ") + c.format);

    auto by_extension = conf::LoadFile(dir.Write(std::string("config.") + c.format, c.text));
    ASSERT_TRUE(by_extension.ok()) << by_extension.error().Message();
    ExpectSameDocument(*by_extension, std::string("file ") + c.format);

    // A name such as "plain-toml" has no dot and so no extension, which leaves the content as the
    // only clue to the format.
    auto no_extension = conf::LoadFile(dir.Write(std::string("plain-") + c.format, c.text));
    ASSERT_TRUE(no_extension.ok()) << no_extension.error().Message();
    ExpectSameDocument(*no_extension, std::string("file without extension ") + c.format);
  }
}

TEST(Formats, ListsAndTypedScalars) {
  // Each list must be reachable by index, counted from zero, so hosts.1 is "b". XML has no list
  // syntax: repeated sibling elements of one name become the list.
  const FormatCase lists[] = {
      {"toml", "hosts = [\"a\", \"b\"]\n"},
      {"yaml", "hosts:\n  - a\n  - b\n"},
      {"json", R"({"hosts": ["a", "b"]})"},
      {"xml", "<c><hosts>a</hosts><hosts>b</hosts></c>"},
  };
  for (const auto& c : lists) {
    auto v = conf::Parse(c.text, c.format);
    ASSERT_TRUE(v.ok()) << c.format << ": " << v.error().Message();
    ASSERT_NE(conf::Lookup(*v, "hosts.1"), nullptr) << c.format << ": " << v->dump();
    EXPECT_EQ(conf::ToText(*conf::Lookup(*v, "hosts.1")), "b") << c.format;
  }
  // XML elements give text even when they look like numbers, hence the quotes in the expected
  // list. The attribute port becomes a key below its element and is found as db.port.
  auto xml = conf::Parse("<c><h>1</h><h>2</h><h>3</h><db port=\"5432\"/></c>", "xml");
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(conf::ToText(*conf::Lookup(*xml, "h")), R"(["1","2","3"])");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*xml, "db.port")), "5432");

  // An alias may stand for a scalar, a whole mapping or even a key: *x is 1, so its entry appears
  // under the key "1". The space before the colon keeps the colon out of the alias name. The dump
  // lists keys in sorted order, not in file order.
  auto aliases = conf::Parse("a: &x 1\n*x : 2\nb: *x\nc: &m {k: v}\nd: *m\n", "yaml");
  ASSERT_TRUE(aliases.ok()) << aliases.error().Message();
  EXPECT_EQ(aliases->dump(), R"({"1":2,"a":1,"b":1,"c":{"k":"v"},"d":{"k":"v"}})");

  // Unquoted scalars are typed and quoted ones stay text, which decides whether they count as
  // empty. Hexadecimal 0x10 becomes 16. The word yes is not turned into a boolean, or its text
  // would be "true".
  auto yaml = conf::Parse("a: 0\nb: '0'\nc: ~\nd: 1.5\ne: 0x10\nf: yes\ng: -7\n", "yaml");
  ASSERT_TRUE(yaml.ok());
  EXPECT_TRUE(conf::IsEmpty(conf::Lookup(*yaml, "a")));   // the number zero
  EXPECT_FALSE(conf::IsEmpty(conf::Lookup(*yaml, "b")));  // the text "0"
  EXPECT_TRUE(conf::IsEmpty(conf::Lookup(*yaml, "c")));
  EXPECT_EQ(conf::ToText(*conf::Lookup(*yaml, "d")), "1.5");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*yaml, "e")), "16");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*yaml, "f")), "yes");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*yaml, "g")), "-7");

  // TOML dates and times arrive as text in the form they were written.
  auto toml = conf::Parse("d = 1979-05-27\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z\n", "toml");
  ASSERT_TRUE(toml.ok()) << toml.error().Message();
  EXPECT_EQ(conf::ToText(*conf::Lookup(*toml, "d")), "1979-05-27");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*toml, "t")), "07:32:00");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*toml, "dt")), "1979-05-27T07:32:00Z");

  // A key ahead of the first section lands at the top level. A semicolon starts a comment only at
  // the beginning of a line; after a value it belongs to the value.
  auto ini = conf::Parse("top = 1\n[s]\nk = v ; not a comment\n", "ini");
  ASSERT_TRUE(ini.ok());
  EXPECT_EQ(conf::ToText(*conf::Lookup(*ini, "top")), "1");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*ini, "s.k")), "v ; not a comment");

  // A backslash at the line end joins the next line without its leading blanks, so x and y give
  // "xy". An escaped equals sign is part of the key, and the next plain one separates it from the
  // value.
  auto props = conf::Parse("a.b.c = x\\\n  y\nkey\\=with = eq\n", "properties");
  ASSERT_TRUE(props.ok()) << props.error().Message();
  EXPECT_EQ(conf::ToText(*conf::Lookup(*props, "a.b.c")), "xy");
  EXPECT_EQ(conf::ToText(*conf::Lookup(*props, "key=with")), "eq");
}

TEST(Formats, EmptyFilesAreEmptyConfigurations) {
  // JSON is left out because empty text is an error there, as the malformed cases require.
  for (const char* f : {"toml", "yaml", "ini", "properties"}) {
    auto v = conf::Parse("", f);
    ASSERT_TRUE(v.ok()) << f << ": " << v.error().Message();
    EXPECT_TRUE(conf::IsEmpty(&*v)) << f;
  }
}

// The text is an owning string because many inputs are built at run time by Repeat or YamlBomb. An
// empty want passes for any message, since find locates an empty string at position 0.
struct Malformed {
  const char* format;
  std::string text;
  const char* want;  // part of the message ("line 2"), or "" to only require a failure
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// YAML aliases that would expand to 10^9 values.
std::string YamlBomb() {
  // a0 holds ten scalars, and each of a1 to a8 lists its predecessor ten times, so level i stands
  // for 10^(i+1) values and a8 for 10^9. The text itself stays tiny, so only a count of the
  // expanded values can stop it.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    // Nine copies with a comma and a last one without it give ten aliases and no trailing comma.
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + Repeat(prev + ", ", 9) + prev + "]\n";
  }
  return text;
}

TEST(Formats, MalformedInputsFailCleanly) {
  static constexpr char kGarbage[] = "\x01\x02\xff\xfe garbage \x00 more";
  // The explicit length keeps the bytes after the embedded zero and drops the terminator; building
  // from the pointer alone would stop at that zero.
  const std::string garbage(kGarbage, sizeof kGarbage - 1);
  // Inputs with 100000 opening brackets or tags would take a recursive parser one level deeper for
  // each of them, so they must end in an error rather than a stack overflow. In the properties
  // case, a is already text when a.b needs it to be a section, and the error names the second of
  // the two lines.
  const Malformed cases[] = {
      {"toml", "a = \n", "line 1"},
      {"toml", "ok = 1\n[server\naddress = 1\n", "line 2"},
      {"toml", "a = 1\na = 2\n", "line 2"},
      {"toml", "x = [1, 2", ""},
      {"toml", "a = " + Repeat("[", 100000), ""},
      {"yaml", "a: 1\nb: [1, 2\n", "line"},
      {"yaml", "- a\nb: c\n", "line 2"},
      {"yaml", Repeat("[", 100000), ""},
      {"yaml", YamlBomb(), "more than"},
      // yaml-cpp yields empty documents for ever after a stray comma.
      {"yaml", ",a\n", "line 1: a second document"},
      {"yaml", "a: 1\n,b\n", "line 2"},
      {"yaml", "&a [*a]\n", "line 1: an alias to a node that is not complete yet"},
      {"yaml", "? [a]\n: 1\n", "line 1: a key that is not a scalar"},
      {"json", "{\"a\": 1", "line 1"},
      {"json", "{\n\"a\" 1}", "line 2"},
      {"json", "[1, 2,]", ""},
      {"json", "", ""},
      {"json", Repeat("[", 100000) + Repeat("]", 100000), "nesting deeper"},
      {"ini", "[server\naddress = 1\n", "line 1"},
      {"ini", "[s]\njust text\n", "line 2"},
      {"ini", "= value\n", "line 1"},
      {"xml", "<a><b></a>", "line 1"},
      {"xml", "<a>\n<b>\n", "line"},
      {"xml", "not xml", ""},
      {"xml", "<a>only text</a>", ""},
      {"xml", Repeat("<a>", 100000) + Repeat("</a>", 100000), "nesting deeper"},
      {"properties", "a = 1\nno separator\n", "line 2"},
      {"properties", "a = 1\na.b = 2\n", "line 2"},
      {"properties", "a..b = 1\n", "line 1"},
      {"properties", "x=" + Repeat("y", 10) + "\n" + Repeat("k.", 100000) + "k=1\n", "line 2"},
  };
  for (const auto& c : cases) {
    auto v = conf::Parse(c.text, c.format);
    // The streamed parts are evaluated only when the check fails. At that point v holds a value,
    // so calling dump on it is valid.
    EXPECT_FALSE(v.ok()) << c.format << ": " << c.text.substr(0, 40) << " parsed as " << v->dump().substr(0, 80);
    // EXPECT does not stop the test, so error() is read only once a failure is certain.
    if (!v.ok()) {
      EXPECT_NE(v.error().Message().find(c.want), std::string::npos)
          << c.format << ": " << c.text.substr(0, 40) << " -> " << v.error().Message();
    }
  }
  // The empty name covers detection as well: bytes that fit no format must be refused, not taken
  // for some lenient one. The five-byte prefix repeats this without the embedded zero.
  for (const char* f : {"toml", "yaml", "json", "ini", "xml", "properties", ""}) {
    EXPECT_FALSE(conf::Parse(garbage, f).ok()) << f;
    EXPECT_FALSE(conf::Parse(garbage.substr(0, 5), f).ok()) << f;
  }
}

TEST(Formats, DottedNamesNestInIniAsInProperties) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  };
  // Dots split both section names and keys. A section opened later adds to one that already
  // exists: oss.endpoint under [vorlane.file] and bucketName under [vorlane.file.oss] end up side
  // by side. Blanks around a section name are dropped.
  const Case cases[] = {
      {"[redis.kwil]\naddress = h:1\ndb = 1\n", "redis.kwil.address", "h:1"},
      {"[redis.kwil]\naddress = h:1\ndb = 1\n", "redis.kwil.db", "1"},
      {"[vorlane]\nfile.mode = oss\n", "vorlane.file.mode", "oss"},
      {"[vorlane.file]\noss.endpoint = x:9\n[vorlane.file.oss]\nbucketName = b\n", "vorlane.file.oss.endpoint", "x:9"},
      {"[vorlane.file]\noss.endpoint = x:9\n[vorlane.file.oss]\nbucketName = b\n", "vorlane.file.oss.bucketName", "b"},
      {"top.level = 1\n[s]\n", "top.level", "1"},
      {"[ spaced.name ]\nk = v\n", "spaced.name.k", "v"},
  };
  for (const Case& c : cases) {
    auto v = conf::Parse(c.text, "ini");
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    const conf::Value* got = conf::Lookup(*v, c.key);
    ASSERT_NE(got, nullptr) << c.text << " -> " << v->dump();
    EXPECT_EQ(conf::ToText(*got), c.want) << c.text;
  }
  // Name parts may not be empty, whether in the middle, at the end or at the start. A name cannot
  // be both a value and a section, in either order, and the error points to the later line that
  // causes the clash.
  const Malformed bad[] = {
      {"ini", "[a..b]\n", "line 1"},
      {"ini", "[a.]\n", "line 1"},
      {"ini", "[s]\n.k = 1\n", "line 2"},
      {"ini", "[a]\nx = 1\n[a.x]\n", "line 3"},
      {"ini", "[a]\nb.c = 1\nb = 2\n", "line 3"},
      {"ini", "[a]\nb = 1\nb.c = 2\n", "line 3"},
  };
  for (const auto& c : bad) {
    auto v = conf::Parse(c.text, c.format);
    ASSERT_FALSE(v.ok()) << c.text << " parsed as " << v->dump();
    EXPECT_NE(v.error().Message().find(c.want), std::string::npos) << c.text << " -> " << v.error().Message();
  }
}

TEST(Formats, ExplicitTextTagAndUnicodeEscapes) {
  auto yaml = conf::Parse("a: !!str 0\nb: !!str true\nc: !!str\nd: 0\n", "yaml");
  ASSERT_TRUE(yaml.ok()) << yaml.error().Message();
  // Whole values are compared because ToText would give "0" for the number and the text alike. A
  // tag with nothing after it gives empty text, not null.
  EXPECT_EQ(*conf::Lookup(*yaml, "a"), conf::Value("0"));
  EXPECT_EQ(*conf::Lookup(*yaml, "b"), conf::Value("true"));
  EXPECT_EQ(*conf::Lookup(*yaml, "c"), conf::Value(""));
  EXPECT_EQ(*conf::Lookup(*yaml, "d"), conf::Value(0));

  struct Case {
    const char* text;
    const char* want;
  };
  // Two surrogate escapes combine into one character: D83D gives 0x3D * 0x400 = 0xF400, DE00 gives
  // 0x200, and with 0x10000 added the result is 1F600. A high surrogate without its partner
  // becomes the replacement character, and the x after it is kept.
  const Case escapes[] = {
      {"k = \\u0041\\u00e9\n", "A\u00e9"},
      {"k = \\u4E2D\\u6587\n", "\u4e2d\u6587"},
      {"k = \\uD83D\\uDE00!\n", "\U0001F600!"},
      {"k = \\uD83Dx\n", "\uFFFDx"},  // a lone surrogate
      {"k = a\\\\u0041\n", "a\\u0041"},  // an escaped backslash, not an escape
  };
  for (const Case& c : escapes) {
    auto v = conf::Parse(c.text, "properties");
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(conf::ToText(*conf::Lookup(*v, "k")), c.want) << c.text;
  }
  // One escape has a digit that is not hexadecimal and the others are too short. The last one
  // stands in a key, so keys are checked as values are.
  for (const char* text : {"k = \\u12G4\n", "k = \\u12\n", "a = 1\nk\\u00 = 2\n"}) {
    auto v = conf::Parse(text, "properties");
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_NE(v.error().Message().find("malformed \\uXXXX escape"), std::string::npos) << v.error().Message();
  }
}

// Hostile sizes and shapes within the file cap: each is refused before its library's tree
// grows, with the limit named. (Deep TOML keys used to overflow the stack inside the library.)
TEST(Formats, LimitsHoldBeforeTheLibraryBuildsItsTree) {
  // In dotted keys each part is one level, so 35000 short parts exceed the 128 levels without a
  // single bracket; inline tables, headers and quoted parts count the same way. The repeated "k =
  // v" lines name a single key, yet each line counts towards the 100000 values. The JSON case with
  // 200 open objects never closes them all, and the depth limit must be reported before that
  // syntax error. The cases without a format show that detection keeps the limit's message.
  const Malformed cases[] = {
      {"toml", Repeat("a.", 35000) + "a = 1\n", "line 1: nesting deeper than 128 levels"},
      {"toml", "x = 1\n[" + Repeat("a.", 40000) + "a]\n", "line 2: nesting deeper than 128 levels"},
      {"toml", "[[" + Repeat("a.", 40000) + "a]]\n", "nesting deeper than 128 levels"},
      {"toml", "\"q.q\"." + Repeat("'a'.", 35000) + "a = 1\n", "nesting deeper than 128 levels"},
      {"toml", "x = {" + Repeat("b.", 35000) + "b = 1}\n", "nesting deeper than 128 levels"},
      {"toml", "x = {y = 1, " + Repeat("b.", 35000) + "b = 1}\n", "nesting deeper than 128 levels"},
      {"toml", "a = [" + Repeat("1,", 200000) + "1]\n", "more than 100000 values"},
      {"json", "[" + Repeat("1,", 2000000) + "1]", "more than 100000 values"},
      {"json", "{" + Repeat("\"k\":{", 200) + "}", "nesting deeper than 128 levels"},
      {"yaml", Repeat("- 1\n", 120000), "more than 100000 values"},
      {"yaml", "[" + Repeat("1,", 120000) + "1]", "more than 100000 values"},
      {"ini", "[s]\n" + Repeat("k = v\n", 120000), "more than 100000 values"},
      {"ini", "[" + Repeat("a.", 200) + "a]\n", "line 1: nesting deeper than 128 levels"},
      {"properties", Repeat("k = v\n", 120000), "more than 100000 values"},
      {"xml", "<c>" + Repeat("<a/>", 120000) + "</c>", "more than 100000 values"},
      {"", Repeat("a.", 35000) + "a = 1\n", "nesting deeper than 128 levels"},
      {"", "[" + Repeat("1,", 2000000) + "1]", "more than 100000 values"},
  };
  for (const auto& c : cases) {
    auto v = conf::Parse(c.text, c.format);
    ASSERT_FALSE(v.ok()) << c.format << ": " << c.text.substr(0, 40);
    EXPECT_NE(v.error().Message().find(c.want), std::string::npos)
        << c.format << ": " << c.text.substr(0, 40) << " -> " << v.error().Message();
  }
  // Dots outside keys are no key parts.
  auto floats = conf::Parse("x = [" + Repeat("1.5, ", 300) + "1.5]\ns = \"" + Repeat("a.", 300) + "\"\n", "toml");
  // The list has 301 numbers with a dot each and the string holds 300 more, well above 128, so
  // counting dots outside keys would refuse this document.
  EXPECT_TRUE(floats.ok()) << floats.error().Message();
}

TEST(Formats, LoadFileRefusesFilesOverOneMebibyte) {
  testsupport::TempDir dir;
  // The quoting adds six bytes, four before the filler and two after it. The first file is thus
  // 1048575 bytes, one below the limit, and the second is 1048582, six above it.
  const std::string fits = dir.Write("fits.yaml", "a: \"" + std::string((1 << 20) - 7, 'x') + "\"\n");
  EXPECT_TRUE(conf::LoadFile(fits).ok());
  const std::string big = dir.Write("big.yaml", "a: \"" + std::string(1 << 20, 'x') + "\"\n");
  auto v = conf::LoadFile(big);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().Message().find(big), std::string::npos) << v.error().Message();
  EXPECT_NE(v.error().Message().find("larger than 1048576 bytes"), std::string::npos) << v.error().Message();
}

TEST(Formats, TruncatedDocumentsFail) {
  // Cut each document inside a structure; none may parse into something silently wrong.
  const FormatCase truncated[] = {
      {"toml", "[server]\naddress = \"80"},
      {"yaml", "server:\n  name: \"alp"},
      {"json", R"({"server": {"address": 80)"},
      {"ini", "[serv"},
      {"xml", "<config><server><address>80"},
      {"properties", "server.address"},
  };
  // Here an error is required, while the prefixes further down may also parse, since a document
  // cut between two lines can still be complete.
  for (const auto& c : truncated) {
    EXPECT_FALSE(conf::Parse(c.text, c.format).ok()) << c.format;
  }
  // Every prefix of every document, named and detected: a result or an error, never a crash.
  for (const auto& c : kSameDocument) {
    std::string_view text = c.text;
    // Both ends are included, from the empty text to the whole document. A shorter view has no
    // zero byte after it, so Parse has to go by its length.
    for (size_t n = 0; n <= text.size(); ++n) {
      (void)conf::Parse(text.substr(0, n), c.format);
      (void)conf::Parse(text.substr(0, n), "");
    }
  }
}

TEST(Formats, ErrorsDoNotEchoValues) {
  // Reader errors are logged at start-up; a broken line may hold a password.
  for (const auto& [format, text] : std::vector<std::pair<const char*, const char*>>{
           {"json", "{\"pass\": \"s3cretvalue"},
           {"json", "{\"pass\": s3cretvalue}"},
           {"toml", "pass = s3cretvalue\n"},
           {"toml", "pass = \"s3cretvalue\n"},
           {"yaml", "pass: [s3cretvalue\n"},
           {"ini", "[pass s3cretvalue\n"},
           {"xml", "<c><pass>s3cretvalue</c>"},
           {"properties", "pass s3cretvalue\n"},
       }) {
    // Every input breaks at or near the value, where a parser message would be most likely to
    // quote it.
    auto v = conf::Parse(text, format);
    ASSERT_FALSE(v.ok()) << format;
    // Only the start of the word is searched for, so a message that quotes a shortened piece of
    // the value fails as well.
    EXPECT_EQ(v.error().Message().find("s3cret"), std::string::npos) << format << ": " << v.error().Message();
  }
}

TEST(Formats, LoadFileNamesTheFileAndLine) {
  testsupport::TempDir dir;
  std::string path = dir.Write("broken.yaml", "a: 1\nb: [1, 2\n");
  auto v = conf::LoadFile(path);
  ASSERT_FALSE(v.ok());
  // Parse knows no file name, so LoadFile has to add the path while keeping the line given by the
  // parser.
  EXPECT_NE(v.error().Message().find(path), std::string::npos) << v.error().Message();
  EXPECT_NE(v.error().Message().find("line"), std::string::npos) << v.error().Message();

  // With no extension and no recognisable content the format stays unknown, and the error must
  // still name the file.
  auto unknown = conf::LoadFile(dir.Write("noext", "\x01\x02 nothing here"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().Message().find("noext"), std::string::npos);

  // A missing file is reported as an error; falling back to defaults is left to the settings
  // record.
  EXPECT_FALSE(conf::LoadFile(dir.path() + "/missing.yaml").ok());
}

}  // namespace
