/*
 * Tests the Mac compatibility verdict: `evaluate` combines an OS version string, optional
 * installer distribution text and the machine's facts into compatible, unknown, or incompatible
 * with a reason. The parameterised `Evaluate` suite builds machine facts through the `intel`,
 * `appleSilicon` and `virtualMachine` helpers and walks the rule order: virtual machine, version
 * rules, missing text, unsupported models, then the board or device list. `parseDistribution` is
 * checked against fixed scripts and against `listsByPattern`, a regular-expression reading, on
 * fixed and seeded random texts, and for work linear in the text size. The last tests cover
 * verdict equality and hashing, and the process-wide machine cache, which reads a plist under a
 * root named by an environment variable.
 */
#include "Catalog/MacCompatibility.h"
#include "Platform/Plist.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QDir>
#include <gtest/gtest.h>

#include <ostream>
#include <thread>
#include <vector>

// Google Test finds this overload by argument-dependent lookup, so a failed EXPECT_EQ prints the
// verdict by name, and an incompatible one with its reason in quotes, instead of raw bytes.
void PrintTo(const MacCompatibility &value, std::ostream *os)
{
    switch (value.kind()) {
    case MacCompatibility::Kind::compatible: *os << "compatible"; break;
    case MacCompatibility::Kind::unknown: *os << "unknown"; break;
    case MacCompatibility::Kind::incompatible: *os << "incompatible(\"" << value.reason().toStdString() << "\")"; break;
    }
}

namespace {

// The reasons are compared as exact strings, because verdict equality includes the reason text.
const QString kNotInList = QStringLiteral("This Mac isn't in Apple's supported list for this version");
const QString kNeedsBigSur = QStringLiteral("Apple silicon Macs need macOS Big Sur 11 or later");
const QString kOnlyAppleSilicon = QStringLiteral("macOS 27 and later run only on Apple silicon Macs");

// Shaped like the installation-check script of a distribution file.
const QString kDistribution = QStringLiteral(R"(<?xml version="1.0" encoding="utf-8"?>
<installer-gui-script minSpecVersion="2">
<script><![CDATA[
function installationCheck() {
    var boardIds = ['Mac-AAAA0001', "Mac-AAAA0002",
                    'Mac-AAAA0003'];
    var nonSupportedModels = ["MacBookPro11,1", 'iMac14,2'];
    const supportedDeviceIDs = ['j314sap', "J413AP", 'VMA2MACOSAP'];
    var somethingElse = ['Mac-AAAA0004'];
    if (boardIds.indexOf(boardId) == -1) { return false; }
}
]]></script>
</installer-gui-script>
)");

// Sets only the model and board ID; every other field keeps the `MachineFacts` default, which the
// Intel rows rely on to be read as an Intel machine with no target.
MachineFacts intel(std::optional<QString> model, std::optional<QString> boardID)
{
    MachineFacts facts;
    facts.model = std::move(model);
    facts.boardID = std::move(boardID);
    return facts;
}

// Apple silicon facts carry a target instead of a board ID; the rows show the target matched
// against the device list upper-cased, either as given or with AP appended: J413 finds J413AP,
// j314s finds J314SAP.
MachineFacts appleSilicon(std::optional<QString> model, std::optional<QString> target)
{
    MachineFacts facts;
    facts.isAppleSilicon = true;
    facts.model = std::move(model);
    facts.target = std::move(target);
    return facts;
}

// Takes the facts by value and returns the copy with the flag set, so it can wrap either builder.
MachineFacts virtualMachine(MachineFacts facts)
{
    facts.isVirtualMachine = true;
    return facts;
}

// One row of the Evaluate table; `name` also becomes the generated test name, so each must be
// unique and use only letters, digits or underscores.
struct EvaluateCase {
    const char *name;
    QString version;
    std::optional<QString> distribution;
    MachineFacts machine;
    MacCompatibility expected;
};

// Prints only the row name, so a failing parameter is reported by name rather than as a dump of
// its fields.
void PrintTo(const EvaluateCase &c, std::ostream *os) { *os << c.name; }

class Evaluate : public ::testing::TestWithParam<EvaluateCase>
{
};

TEST_P(Evaluate, GivesTheVerdict)
{
    const EvaluateCase &c = GetParam();
    EXPECT_EQ(MacCompatibility::evaluate(c.version, c.distribution, c.machine), c.expected);
}

// `noText` stands for a distribution file that could not be had; with it, any verdict that gets
// past the version rules falls to unknown.
const std::optional<QString> noText;
const std::optional<QString> text = kDistribution;
const QString model = QStringLiteral("MacBookPro16,1");

// Versions are read leniently: a leading plus sign or dots are passed over, so "+27.1" reads major
// 27 and "..10..1" reads 10. A leading letter, a space, an empty string or a major too large to
// hold leaves the version unread and its rules skipped, which is why "v10.15" on Apple silicon
// still reaches the device list and is compatible. A major of 0 does not trip the Big Sur rule, so
// "0.9" with no text ends as unknown.
INSTANTIATE_TEST_SUITE_P(
    MacCompatibility, Evaluate,
    ::testing::Values(
        // A virtual machine knows nothing, even against the version rules.
        EvaluateCase{"vmIntelVersion27", "27.0", text, virtualMachine(intel(model, "Mac-AAAA0001")), MacCompatibility::unknown()},
        EvaluateCase{"vmAppleSiliconVersion10", "10.15.7", text, virtualMachine(appleSilicon(model, "J413")), MacCompatibility::unknown()},
        EvaluateCase{"vmUnsupportedModel", "14.0", text, virtualMachine(intel("iMac14,2", "Mac-AAAA0001")), MacCompatibility::unknown()},
        // Version rules.
        EvaluateCase{"appleSiliconCatalina", "10.15.7", text, appleSilicon(model, "J413"), MacCompatibility::incompatible(kNeedsBigSur)},
        EvaluateCase{"appleSiliconVersion1", "1", noText, appleSilicon(model, "J413"), MacCompatibility::incompatible(kNeedsBigSur)},
        EvaluateCase{"appleSiliconBigSurPasses", "11.0", text, appleSilicon(model, "J413"), MacCompatibility::compatible()},
        EvaluateCase{"appleSiliconVersion0Passes", "0.9", noText, appleSilicon(model, "J413"), MacCompatibility::unknown()},
        EvaluateCase{"intelVersion27", "27.0", text, intel(model, "Mac-AAAA0001"), MacCompatibility::incompatible(kOnlyAppleSilicon)},
        EvaluateCase{"intelVersion27NoText", "27", noText, intel(model, "Mac-AAAA0001"), MacCompatibility::incompatible(kOnlyAppleSilicon)},
        EvaluateCase{"intelVersion26Passes", "26.1", text, intel(model, "Mac-AAAA0001"), MacCompatibility::compatible()},
        EvaluateCase{"appleSiliconVersion27Passes", "27.0", text, appleSilicon(model, "J413"), MacCompatibility::compatible()},
        EvaluateCase{"plusSignReads", "+27.1", noText, intel(model, "Mac-AAAA0001"), MacCompatibility::incompatible(kOnlyAppleSilicon)},
        EvaluateCase{"leadingDotLeftOut", ".10.15", noText, appleSilicon(model, "J413"), MacCompatibility::incompatible(kNeedsBigSur)},
        EvaluateCase{"leadingDotReads15", ".15", noText, intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()},
        EvaluateCase{"doubleDotsLeftOut", "..10..1", noText, appleSilicon(model, "J413"), MacCompatibility::incompatible(kNeedsBigSur)},
        EvaluateCase{"unknownVersionSkips", "Unknown", noText, appleSilicon(model, "J413"), MacCompatibility::unknown()},
        EvaluateCase{"emptyVersionSkips", "", noText, intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()},
        EvaluateCase{"lettersFirstSkip", "v10.15", text, appleSilicon(model, "J413"), MacCompatibility::compatible()},
        EvaluateCase{"spaceIsNotADigit", " 10.15", noText, appleSilicon(model, "J413"), MacCompatibility::unknown()},
        EvaluateCase{"hugeMajorDoesNotRead", "99999999999999999999.1", noText, intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()},
        // No distribution text.
        EvaluateCase{"noTextIntel", "14.0", noText, intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()},
        EvaluateCase{"noTextAppleSilicon", "14.0", noText, appleSilicon(model, "J413"), MacCompatibility::unknown()},
        // The model rule comes before the board list.
        EvaluateCase{"unsupportedModel", "14.0", text, intel("iMac14,2", "Mac-AAAA0001"), MacCompatibility::incompatible("iMac14,2 isn't supported by this version")},
        EvaluateCase{"unsupportedModelAppleSilicon", "14.0", text, appleSilicon("MacBookPro11,1", "J413"), MacCompatibility::incompatible("MacBookPro11,1 isn't supported by this version")},
        EvaluateCase{"modelComparedExactly", "14.0", text, intel("imac14,2", "Mac-AAAA0001"), MacCompatibility::compatible()},
        // Intel board lists.
        EvaluateCase{"boardListed", "14.0", text, intel(model, "Mac-AAAA0003"), MacCompatibility::compatible()},
        EvaluateCase{"boardMissingFromList", "14.0", text, intel(model, "Mac-AAAA0004"), MacCompatibility::incompatible(kNotInList)},
        EvaluateCase{"boardComparedCaseSensitively", "14.0", text, intel(model, "mac-aaaa0001"), MacCompatibility::incompatible(kNotInList)},
        EvaluateCase{"noBoardID", "14.0", text, intel(model, std::nullopt), MacCompatibility::unknown()},
        EvaluateCase{"noModelStillUsesBoard", "14.0", text, intel(std::nullopt, "Mac-AAAA0002"), MacCompatibility::compatible()},
        EvaluateCase{"emptyBoardList", "14.0", "var nonSupportedModels = ['iMac7,1'];", intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()},
        EvaluateCase{"intelIgnoresDeviceList", "14.0", "var supportedDeviceIDs = ['J413AP'];", intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()},
        // Apple silicon device lists.
        EvaluateCase{"targetWithAP", "14.0", text, appleSilicon(model, "J413"), MacCompatibility::compatible()},
        EvaluateCase{"targetItself", "14.0", text, appleSilicon(model, "j314sap"), MacCompatibility::compatible()},
        EvaluateCase{"targetLowerCaseWithAP", "14.0", text, appleSilicon(model, "j314s"), MacCompatibility::compatible()},
        EvaluateCase{"targetNotListed", "14.0", text, appleSilicon(model, "J999"), MacCompatibility::incompatible(kNotInList)},
        EvaluateCase{"noTarget", "14.0", text, appleSilicon(model, std::nullopt), MacCompatibility::unknown()},
        EvaluateCase{"appleSiliconIgnoresBoardList", "14.0", "var boardIds = ['Mac-AAAA0001'];", appleSilicon(model, "J413"), MacCompatibility::unknown()},
        EvaluateCase{"noListsAtAll", "14.0", "<installer-gui-script/>", intel(model, "Mac-AAAA0001"), MacCompatibility::unknown()}),
    [](const ::testing::TestParamInfo<EvaluateCase> &info) { return std::string(info.param.name); });

// Device IDs are upper-cased, so 'j314sap' is stored as J314SAP, while board IDs and models keep
// their case; the somethingElse list matches no keyword and is ignored.
TEST(MacCompatibility, ParsesTheThreeListsFromDeclarations)
{
    const auto lists = MacCompatibility::parseDistribution(kDistribution);
    EXPECT_EQ(lists.boardIDs, (QSet<QString>{"Mac-AAAA0001", "Mac-AAAA0002", "Mac-AAAA0003"}));
    EXPECT_EQ(lists.unsupportedModels, (QSet<QString>{"MacBookPro11,1", "iMac14,2"}));
    EXPECT_EQ(lists.deviceIDs, (QSet<QString>{"J314SAP", "J413AP", "VMA2MACOSAP"}));
}

// `DistributionLists` is brace-initialised as board IDs, device IDs, unsupported models, so {{},
// {"X"}, {}} means a device list only.
TEST(MacCompatibility, SortsDeclarationsByTheWordsInTheirNames)
{
    struct Case {
        QString script;
        MacCompatibility::DistributionLists expected;
    };
    // deviceIdBoardIds lands among devices because deviceid is tested before boardid. A quote of
    // one kind may close a value opened by the other, so 'd" still yields d, and spaces inside
    // quotes are kept.
    const QList<Case> cases = {
        {"let BOARDIDS = ['a'];", {{"a"}, {}, {}}},
        {"var platformSupportValues=[\"Mac-1\",\"Mac-2\"]", {{"Mac-1", "Mac-2"}, {}, {}}},
        {"const myDeviceIds = ['j1ap', 'J2'];", {{}, {"J1AP", "J2"}, {}}},
        {"var UnsupportedModels = ['iMac7,1'];", {{}, {}, {"iMac7,1"}}},
        // "nonsupportedmodel" and "unsupportedmodel" are tested before the
        // other words.
        {"var nonSupportedModelBoardIds = ['x'];", {{}, {}, {"x"}}},
        {"var deviceIdBoardIds = ['x'];", {{}, {"X"}, {}}},
        // Quotes of either kind; unquoted values and other names are left.
        {"var boardIds = ['a', \"b\", c, 'd\"];", {{"a", "b", "d"}, {}, {}}},
        {"var boardIds = [' spaced '];", {{" spaced "}, {}, {}}},
        {"var models = ['iMac7,1'];", {}},
        {"boardIds = ['no keyword'];", {}},
        // The body ends at the first closing bracket and may span lines.
        {"var boardIds = [\n'a',\n'b'\n]; var x = ['c'];", {{"a", "b"}, {}, {}}},
        {"var boardIds = [];", {}},
        {"", {}},
    };
    // Streaming the script after the expectation names the failing row, since the rows are not
    // separate tests.
    for (const Case &c : cases)
        EXPECT_EQ(MacCompatibility::parseDistribution(c.script), c.expected) << c.script.toStdString();
}

// The lists as a regular-expression search through the whole text finds
// them: the declaration pattern over the text, the value pattern over each
// body.
MacCompatibility::DistributionLists listsByPattern(const QString &text)
{
    // The lazy .*? stops each body at the first ], and DotMatchesEverything lets it cross lines.
    // With Unicode properties, \w and \s follow Unicode character classes, so the parser must
    // agree on which non-ASCII characters count as word or space characters.
    static const QRegularExpression declaration(
        QStringLiteral("(?:var|let|const)\\s+(\\w+)\\s*=\\s*\\[(.*?)\\]"),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::UseUnicodePropertiesOption);
    // A value needs at least one character between its quotes, so '' adds nothing, and either
    // quote kind may open or close it.
    static const QRegularExpression value(QStringLiteral("['\"]([^'\"]+)['\"]"));
    MacCompatibility::DistributionLists lists;
    // globalMatch resumes after each whole match, so a declaration inside an earlier body is not
    // read on its own: in "var boardIds = [ var deviceIds = ['inner'] ]", inner goes to the board
    // list.
    for (auto d = declaration.globalMatch(text); d.hasNext();) {
        const auto match = d.next();
        const QString name = match.captured(1).toLower();
        for (auto v = value.globalMatch(match.captured(2)); v.hasNext();) {
            const QString found = v.next().captured(1);
            // nonsupportedmodel is tested on its own because it does not contain unsupportedmodel;
            // testing devices before boards sends deviceIdBoardIds to the device list.
            if (name.contains("nonsupportedmodel") || name.contains("unsupportedmodel"))
                lists.unsupportedModels.insert(found);
            else if (name.contains("deviceid"))
                lists.deviceIDs.insert(found.toUpper());
            else if (name.contains("boardid") || name.contains("platformsupportvalues"))
                lists.boardIDs.insert(found);
        }
    }
    return lists;
}

TEST(MacCompatibility, ReadsTheDeclarationsAsThePatternsDo)
{
    // Hand-picked texts where the two readings could part: keywords glued to words or doubled,
    // Unicode spaces and line separators, accented and astral letters, empty or unterminated
    // quotes, and unclosed or nested brackets.
    const QStringList cases = {
        kDistribution,
        "avar boardIds = ['glued to a word'];",
        "var var boardIds = ['a']; let\u00A0boardIds\u2003=\u3000['nbsp and em spaces']",
        "var board\u00E9Ids = ['accented']; var boardIds\u0301 = ['a mark ends the word'];",
        "var \U0001D400boardIds = ['a letter beyond the BMP'];",
        "var boardIds = [''x'', \"\"y\"'];",
        "var boardIds = ['unterminated];",
        "var boardIds = ['a'] var deviceIds = ['b'",
        "var boardIds = [ var deviceIds = ['inner'] ]",
        "letboardIds = ['x']; const\tdeviceIds\n=\n['y']; var x = [",
        "var boardIds = ['\u2028'];\u2028var\u2029deviceIds\u0085=\u000B['z']",
    };
    for (const QString &text : cases)
        EXPECT_EQ(MacCompatibility::parseDistribution(text), listsByPattern(text)) << text.toStdString();

    // Texts put together at random from the pieces the patterns care about.
    const QStringList pieces = {"var", "let", "const", " ", "\n", "\u00A0", "=", "[", "]", "'", "\"", ",", "boardIds",
                                "deviceID", "UnsupportedModels", "platformSupportValues", "x", "_", "7", "\u00E9",
                                "\U0001D400", "\u0301", ";", "Mac-1"};
    // The fixed seed makes the 3000 texts the same on every run, so a failure can be reproduced;
    // ASSERT stops at the first mismatch rather than flooding the log.
    QRandomGenerator random(44);
    for (int round = 0; round < 3000; ++round) {
        QString text;
        const int length = 1 + random.bounded(40);
        for (int i = 0; i < length; ++i)
            text += pieces[random.bounded(int(pieces.size()))];
        ASSERT_EQ(MacCompatibility::parseDistribution(text), listsByPattern(text)) << text.toStdString();
    }
}

// A distribution file from a hostile server must not stall the catalog:
// the work grows with the text's size, whatever it holds.
TEST(MacCompatibility, AHostileDistributionTakesWorkInProportionToItsSize)
{
    // 700 Ki UTF-16 units is large enough that a parser rescanning from each unclosed [ to the end
    // would do quadratic work, far beyond the bound below.
    const qsizetype size = 700 * 1024;
    // Appends whole pieces until `size` is reached, so a text may overshoot by up to one piece.
    const auto filled = [size](const QString &head, const QString &piece) {
        QString text = head;
        while (text.size() < size)
            text += piece;
        return text;
    };
    struct Case {
        const char *name;
        QString text;
        MacCompatibility::DistributionLists expected;
    };
    // Each filler leaves work that a backtracking reader would repeat: brackets never closed,
    // quotes never closed, a single ] only at the very end, or keywords and names with no = after
    // them. Declarations before the filler must still be read, as the first row expects the full
    // kDistribution lists.
    const QList<Case> cases = {
        {"declarations never closed", filled(kDistribution, "var x = ["),
         {{"Mac-AAAA0001", "Mac-AAAA0002", "Mac-AAAA0003"}, {"J314SAP", "J413AP", "VMA2MACOSAP"}, {"MacBookPro11,1", "iMac14,2"}}},
        {"quoted values never closed", filled("var boardIds = ['a'];", "var boardIds = ['Mac-1', 'Mac-"), {{"a"}, {}, {}}},
        {"declarations never closed before a last bracket", filled("var boardIds = [", "var x = [") + "]", {}},
        {"closed declarations", filled("", "var boardIds = ['Mac-1'];"), {{"Mac-1"}, {}, {}}},
        {"keywords without a name", filled("", "var const let \n"), {}},
        {"keywords inside a word", filled("var ", "varletconst"), {}},
        {"names without an equals sign", filled("", "const boardIds ") + "]", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qsizetype work = 0;
        // `parseDistribution` reports its work through the optional counter; the bounds ask for at
        // least one unit per character and at most six.
        EXPECT_EQ(MacCompatibility::parseDistribution(c.text, &work), c.expected);
        EXPECT_GE(work, c.text.size());
        EXPECT_LE(work, 6 * c.text.size());
    }
}

TEST(MacCompatibility, VerdictsCompareByCaseAndReason)
{
    // A default-constructed verdict is unknown.
    EXPECT_EQ(MacCompatibility(), MacCompatibility::unknown());
    EXPECT_NE(MacCompatibility::compatible(), MacCompatibility::unknown());
    EXPECT_EQ(MacCompatibility::incompatible("a"), MacCompatibility::incompatible("a"));
    EXPECT_NE(MacCompatibility::incompatible("a"), MacCompatibility::incompatible("b"));
    // QSet needs a hash consistent with equality; the two equal incompatible("a") entries
    // collapse, leaving three.
    const QSet<MacCompatibility> set{MacCompatibility::compatible(), MacCompatibility::incompatible("a"),
                                     MacCompatibility::incompatible("a"), MacCompatibility::unknown()};
    EXPECT_EQ(set.size(), 3);
}

TEST(MacCompatibility, CurrentMachineIsReadOnceAndShared)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // `currentMachine` reads .macsim/machine.plist under the root named by the environment
    // variable set below; arm64 true is what the threads see as isAppleSilicon.
    ASSERT_TRUE(QDir(root.path()).mkpath(".macsim"));
    const QVariantMap machine{{"model", "Mac14,2"}, {"target", "J413"}, {"arm64", true}, {"hypervisor", false}};
    ASSERT_TRUE(Plist::writeFile(root.filePath(".macsim/machine.plist"), machine));
    qputenv("FERNOLITH_SYSTEM_ROOT", root.path().toLocal8Bit());
    // Clears any cached or injected facts so the next `currentMachine` call reads the file just
    // written.
    MacCompatibility::setCurrentMachine(std::nullopt);

    // Sixteen threads call `currentMachine` at once; each must get the same facts, read from the
    // file.
    std::vector<MachineFacts> seen(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = MacCompatibility::currentMachine(); });
    for (auto &t : threads)
        t.join();
    for (const MachineFacts &facts : seen) {
        EXPECT_TRUE(facts.isAppleSilicon);
        EXPECT_EQ(facts.target, QStringLiteral("J413"));
        EXPECT_EQ(facts, seen.front());
    }

    // Kept for the life of the process: a changed machine file is not read.
    ASSERT_TRUE(Plist::writeFile(root.filePath(".macsim/machine.plist"), QVariantMap{{"model", "Other"}}));
    EXPECT_EQ(MacCompatibility::currentMachine(), seen.front());
    // A fresh read sees the change.
    EXPECT_EQ(MacCompatibility::readMachine().model, QStringLiteral("Other"));

    // Injected facts replace the cached ones without touching the file.
    const MachineFacts injected = intel("iMacPro1,1", "Mac-7BA5B2D9E42DDD94");
    MacCompatibility::setCurrentMachine(injected);
    EXPECT_EQ(MacCompatibility::currentMachine(), injected);

    // Resets the cache and unsets the variable, so later tests do not see this temporary root,
    // which is removed when `root` goes out of scope.
    MacCompatibility::setCurrentMachine(std::nullopt);
    qunsetenv("FERNOLITH_SYSTEM_ROOT");
}

} // namespace
