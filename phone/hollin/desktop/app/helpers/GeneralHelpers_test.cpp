/*
 * Tests several small helpers together: the address rule, log names, colours, the shared date
 * form, marked texts and the opening of links. Most tests walk a table of inputs with the expected
 * results beside them. The address test instead takes its expected answers from a Python process,
 * and the link test passes in a recording function so that no real program is started. The
 * marked-text test swaps the string tables, which the whole process shares, and must set them
 * again before it ends.
 */
#include "phone/hollin/desktop/app/helpers/GeneralHelpers.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/MarkedText.h"
#include "phone/hollin/desktop/app/helpers/SharedDateTimeFormat.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "tests/support/python_oracle.h"

namespace {

// Runs the same texts through Python's re.fullmatch and through isValidEmail(), and compares the
// answers one by one. The texts travel as program arguments, so one with a line feed inside stays
// a single item.
TEST(GeneralHelpers, EmailTestAgreesWithPythonsFullMatch) {
  const char *texts[] = {"a@b.c",      "ab@c",       "@b.c",          "a@.c",        "a@b.c.d",   "a b@c.d",
                         "abc",        "a@b.",       "a@@b.c",        ".@..",        "a@b\n.c",   "a@b.c\n",
                         "\na@b.c",    "é@ü.ß",      "a@b .c",        "",            " @ . ",     "a.b@c",
                         "user@localhost", "x@y.z@w", "a@b..c"};
  std::vector<std::string> args(std::begin(texts), std::end(texts));
  std::string out = python_output(
      "import re, sys\nfor t in sys.argv[1:]: print(1 if re.fullmatch(r'.+@.+\\..+', t) else 0)", args);
  std::vector<std::string> expected = split_lines(out);
  // The loop below indexes both lists with one counter, so the sizes must match first; without a
  // Python answer the test stops here.
  ASSERT_EQ(expected.size(), args.size()) << "python3 gave no answer";
  for (size_t i = 0; i < args.size(); i++) {
    EXPECT_EQ(isValidEmail(QString::fromUtf8(texts[i])), expected[i] == "1") << texts[i];
  }
  // These answers are written out, so they do not depend on what Python says.
  EXPECT_TRUE(isValidEmail("a@b.c"));
  EXPECT_FALSE(isValidEmail("a@.c"));
  EXPECT_TRUE(isValidEmail("a b@c.d"));
  // Every kind of line break, not only the line feed Python's "." stops at.
  for (const char *broken : {"a@b\r.c", "a\v@b.c", "a@b.\fc", "a@b.c\u0085", "a\u2028@b.c", "a@\u2029b.c"})
    EXPECT_FALSE(isValidEmail(QString::fromUtf8(broken))) << broken;
}

// Covers the absent role, each named value, and two numbers without a name, the largest 32-bit
// value among them, which must print unsigned.
TEST(GeneralHelpers, CallRolesForLogLines) {
  struct Case {
    std::optional<uint32_t> role;
    const char *text;
  } cases[] = {{std::nullopt, "nil"},          {0, "CALL_ROLE_NULL"},     {1, "CALL_ROLE_NONE"},
               {2, "CALL_ROLE_PRESENTER"},     {3, "CALL_ROLE_ATTENDEE"}, {4, "CALL_ROLE_MAX"},
               {7, "UNKNOWN CALL_ROLE=7"},     {UINT32_MAX, "UNKNOWN CALL_ROLE=4294967295"}};
  for (const Case &c : cases) EXPECT_EQ(callRoleDescription(c.role), c.text);
}

TEST(GeneralHelpers, NamedColoursAndSharedConstants) {
  EXPECT_EQ(Colours::accentBlue(), QColor(0, 127, 199));
  EXPECT_EQ(Colours::alertRed(), QColor(238, 17, 0));
  EXPECT_EQ(Colours::panelGrey(), QColor(236, 238, 242));
  EXPECT_EQ(Colours::accentBlue().alpha(), 255);
  // Equal addresses show that both calls return the one static object, not a fresh copy.
  EXPECT_EQ(&Colours::accentBlue(), &Colours::accentBlue());
  EXPECT_EQ(StoryboardIds::meetingsJoinController(), "MeetingsJoinController");
}

TEST(GeneralHelpers, SharedDateTimeFormatReadsOnlyItsOwnForm) {
  std::optional<QDateTime> d = SharedDateTimeFormat::parse("2026-04-30T13:05:09");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->timeSpec(), Qt::LocalTime);
  EXPECT_EQ(SharedDateTimeFormat::print(*d), "2026-04-30T13:05:09");
  // In turn: no time, a space in place of the "T", a month 13, another order of the date, and
  // nothing at all.
  for (const char *bad : {"2026-04-30", "2026-04-30 13:05:09", "2026-13-01T00:00:00", "30/04/2026T00:00:00", ""}) {
    EXPECT_EQ(SharedDateTimeFormat::parse(bad), std::nullopt) << bad;
  }
}

// A text and the three pieces it must be cut into: before, between and after the markers.
struct MarkCase {
  const char *text;
  const char *before, *marked, *after;
};

// A missing opener puts the cut at the start of the text and a missing closer puts it at the end,
// so a text without markers is marked as a whole. Only the first pair counts; a later pair stays
// in the last piece as plain characters.
TEST(GeneralHelpers, MarkedTextsCutAtTheFirstMarkers) {
  const MarkCase cases[] = {
      {"Read <u>the terms</u> first", "Read ", "the terms", " first"},
      {"no markers", "", "no markers", ""},
      {"only a closer</u> here", "", "only a closer", " here"},
      {"here <u>only an opener", "here ", "only an opener", ""},
      {"<u></u>", "", "", ""},
      {"a <u>b</u> c <u>d</u>", "a ", "b", " c <u>d</u>"},
  };
  QFont font("DejaVu Sans", 13);
  // The caller's attributes carry a different font and a link of their own, so the checks can tell
  // which side wins for each property.
  QTextCharFormat attributes;
  attributes.setFont(QFont("DejaVu Serif", 9));
  attributes.setAnchor(true);
  attributes.setAnchorHref("https://caller.example/");
  attributes.setBackground(QColor(255, 255, 0));
  for (const MarkCase &c : cases) {
    SCOPED_TRACE(c.text);
    MarkedText linked = linkedAttributedString(c.text, "https://x.example/?a=1&b=2", font, attributes);
    // There are three runs even when pieces are empty, as for "<u></u>", which lets the checks
    // below index them directly.
    ASSERT_EQ(linked.runs.size(), 3u);
    EXPECT_EQ(linked.runs[0].text, c.before);
    EXPECT_EQ(linked.runs[1].text, c.marked);
    EXPECT_EQ(linked.runs[2].text, c.after);
    for (const MarkedText::Run &r : linked.runs) {
      EXPECT_EQ(r.format.font().family(), "DejaVu Sans");  // the given font wins
      EXPECT_EQ(r.format.background().color(), QColor(255, 255, 0));  // the caller's other attributes stay
    }
    // The new link replaces the caller's on the marked run only; the outer runs keep theirs.
    EXPECT_EQ(linked.runs[0].format.anchorHref(), "https://caller.example/");
    EXPECT_EQ(linked.runs[1].format.anchorHref(), "https://x.example/?a=1&b=2");
    EXPECT_EQ(linked.runs[2].format.anchorHref(), "https://caller.example/");
    MarkedText underlined = underlinedAttributedString(c.text, font, {});
    EXPECT_TRUE(underlined.runs[1].format.fontUnderline());
    EXPECT_EQ(underlined.runs[1].format.foreground().color(), QColor(0, 127, 199));
    EXPECT_FALSE(underlined.runs[0].format.fontUnderline());
  }
}

TEST(GeneralHelpers, MarkedTextHtmlEscapesEveryPiece) {
  // The address holds a quote and angle brackets, which would end the href attribute early if they
  // were written out unescaped.
  MarkedText t = linkedAttributedString("<b>x</b> & <u><script>\"</u>!", "https://a.example/\"><i>", QFont(), {});
  EXPECT_EQ(t.html(),
            "&lt;b&gt;x&lt;/b&gt; &amp; <a href=\"https://a.example/&quot;&gt;&lt;i&gt;\">&lt;script&gt;&quot;</a>!");
  l10n::useTables(StringTables{{}, QHash<QString, QString>{{"terms", "See <u>terms</u>."}}, {}});
  MarkedText u = attributedString("terms", std::nullopt, std::nullopt, {});
  EXPECT_EQ(u.plainText(), "See terms.");
  // With both optional arguments absent, the marked run is 12 points and #007fc7, which is
  // accentBlue's 0, 127, 199.
  EXPECT_EQ(u.runs[1].format.font().pointSize(), 12);
  EXPECT_EQ(u.html(), "See <span style=\"color:#007fc7\"><u>terms</u></span>.");
  // The tables are shared by the whole process, so later tests would otherwise see only the single
  // entry set above.
  l10n::useTables(StringTables::fromResources({"en-US"}));
}

// An address and the expected results of openLink(), of openServiceUrl(), and of openServiceUrl()
// with its second argument true.
struct UrlCase {
  const char *url;
  bool link, service, serviceWithHttp;
};

TEST(GeneralHelpers, OnlyWebAndMailLinksAndHttpsServiceUrlsReachTheDesktop) {
  const UrlCase cases[] = {
      {"https://example.org/path?q=1", true, true, true},
      {"HTTPS://example.org/", true, true, true},
      {"http://example.org/", true, false, true},
      {"mailto:someone@example.org", true, false, false},
      {"mailto:", false, false, false},
      {"https:///no-host", false, false, false},
      {"https://", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"smb://server/share", false, false, false},
      {"quorvane-test://x", false, false, false},
      {"example.org", false, false, false},
      {"//example.org/", false, false, false},
      {"https://exa mple.org/", false, false, false},
      {"", false, false, false},
  };
  std::vector<QString> opened;
  const UrlOpener opener([&](const QUrl &url) {
    opened.push_back(url.toString());
    return true;
  });
  for (const UrlCase &c : cases) {
    SCOPED_TRACE(c.url);
    opened.clear();
    EXPECT_EQ(opener.openLink(c.url), c.link);
    EXPECT_EQ(opener.openServiceUrl(c.url), c.service);
    EXPECT_EQ(opener.openServiceUrl(c.url, true), c.serviceWithHttp);
    // Each accepted call must reach the desktop exactly once and a refused one not at all: 3 for
    // an https address, 2 for http, 1 for mail.
    EXPECT_EQ(opened.size(), size_t(c.link) + size_t(c.service) + size_t(c.serviceWithHttp));
  }
}

}  // namespace
