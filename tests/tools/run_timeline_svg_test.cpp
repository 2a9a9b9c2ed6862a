// The run timeline drawn as SVG: a well-formed document with one root, the lanes' series, every
// coordinate inside the view box and the events' text escaped.
#include "tools/quillsim/run_timeline_svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quillsim/svg_chart.h"

namespace quill::tools {
namespace {

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;  // decoded character data directly inside
};

// The elements are stored in the order of their start tags, so elements[0] is the root. An empty
// text leaves the problem empty but has no roots, so a caller has to check both.
struct Document {
    std::string problem;  // empty when well-formed
    int roots = 0;
    std::vector<Element> elements;
};

// Decodes the entities XML predefines and numeric ones; false for anything else after '&'.
bool Decode(const std::string& raw, std::string* out) {
    static const std::map<std::string, std::string> kNamed = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Character data is cut at the next '<' before it gets here, so this refusal matters for
        // attribute values, where XML forbids a bare '<' too.
        if (raw[i] == '<') return false;
        if (raw[i] != '&') {
            *out += raw[i];
            continue;
        }
        const std::size_t end = raw.find(';', i);
        if (end == std::string::npos) return false;
        // The name is what stands between '&' and ';'. In "a&lt;b" the '&' is at 1 and the ';' at
        // 4, which gives "lt". Numeric references are accepted in decimal form only.
        const std::string name = raw.substr(i + 1, end - i - 1);
        if (kNamed.count(name) != 0) {
            *out += kNamed.at(name);
        } else if (name.size() > 1 && name[0] == '#' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
            *out += static_cast<char>(std::stoi(name.substr(1)));
        } else {
            return false;
        }
        // Moves to the ';', and the loop's own increment then steps past it.
        i = end;
    }
    return true;
}

// A strict reader for the subset of XML the chart writes: a prolog, elements with quoted
// attributes, character data and comments.
Document Parse(const std::string& xml) {
    Document doc;
    // The elements still open, innermost last. They are kept as indices because adding to
    // doc.elements may move its storage and would leave pointers dangling.
    std::vector<std::size_t> open;
    std::size_t i = 0;
    if (xml.compare(0, 5, "<?xml") == 0) i = xml.find("?>") + 2;
    // Captures by reference, so the message carries the reading position at the moment of the
    // failure.
    auto fail = [&](const std::string& why) {
        doc.problem = why + " at " + std::to_string(i);
        return doc;
    };
    while (i < xml.size()) {
        if (xml[i] != '<') {
            // With no further '<' the find returns npos, and the minimum turns that into the end
            // of the text.
            const std::size_t end = std::min(xml.find('<', i), xml.size());
            const std::string raw = xml.substr(i, end - i);
            std::string text;
            if (!Decode(raw, &text)) return fail("bad character data");
            // Only white space may stand before or after the root.
            if (open.empty() && text.find_first_not_of(" \n\t\r") != std::string::npos) return fail("text outside the root");
            // Text goes to the innermost open element alone; a parent does not collect the text of
            // its children.
            if (!open.empty()) doc.elements[open.back()].text += text;
            i = end;
        } else if (xml.compare(i, 4, "<!--") == 0) {
            i = xml.find("-->", i);
            if (i == std::string::npos) return fail("open comment");
            i += 3;
        } else if (xml.compare(i, 2, "</") == 0) {
            const std::size_t end = xml.find('>', i);
            // The order of the tests matters: open.back() may be read only once open is known not
            // to be empty. The name has to match the innermost open element exactly, which also
            // catches tags that overlap.
            if (end == std::string::npos || open.empty() || doc.elements[open.back()].name != xml.substr(i + 2, end - i - 2))
                return fail("mismatched end tag");
            open.pop_back();
            i = end + 1;
        } else {
            std::size_t j = i + 1;
            while (j < xml.size() && (std::isalnum(static_cast<unsigned char>(xml[j])) || xml[j] == '-' || xml[j] == ':')) ++j;
            Element e{xml.substr(i + 1, j - i - 1), {}, {}};
            if (e.name.empty()) return fail("empty tag name");
            // The root count goes up only when nothing is open, because && skips the increment for
            // nested elements. A second element at the top level makes it 2.
            if (open.empty() && ++doc.roots > 1) return fail("second root");
            bool selfClosing = false;
            // Each pass skips blanks and then either ends the tag or reads one name="value" pair.
            // The loop leaves j just behind the tag.
            for (;;) {
                while (j < xml.size() && xml[j] == ' ') ++j;
                if (xml.compare(j, 2, "/>") == 0) {
                    selfClosing = true;
                    j += 2;
                    break;
                }
                if (j < xml.size() && xml[j] == '>') {
                    ++j;
                    break;
                }
                const std::size_t eq = xml.find('=', j);
                if (eq == std::string::npos || xml[eq + 1] != '"') return fail("unquoted attribute");
                const std::size_t close = xml.find('"', eq + 2);
                std::string value;
                if (close == std::string::npos || !Decode(xml.substr(eq + 2, close - eq - 2), &value))
                    return fail("bad attribute value");
                // The name is everything up to the '=', so an attribute without a value is caught
                // by the next test: in <a b c="1"> the name read is "b c", which contains a blank.
                const std::string name = xml.substr(j, eq - j);
                if (name.empty() || name.find_first_of(" <>\"") != std::string::npos || e.attributes.count(name) != 0)
                    return fail("bad attribute name");
                e.attributes[name] = value;
                j = close + 1;
            }
            doc.elements.push_back(e);
            // Only an element that is not self-closing waits for an end tag. The index is that of
            // the element just added.
            if (!selfClosing) open.push_back(doc.elements.size() - 1);
            i = j;
        }
    }
    if (!open.empty()) doc.problem = "unclosed " + doc.elements[open.back()].name;
    return doc;
}

// Serves both the view box, separated by blanks, and polyline points such as "1,2 3,4", which
// become 1, 2, 3, 4. Reading stops at the first token that is not a number, so a caller notices
// bad text by the size of the result.
std::vector<double> Numbers(const std::string& text) {
    std::vector<double> numbers;
    std::string spaced = text;
    for (char& c : spaced)
        if (c == ',') c = ' ';
    std::istringstream in(spaced);
    for (double v; in >> v;) numbers.push_back(v);
    return numbers;
}

// Checks the document's shape and that every coordinate lies inside the view box.
void ExpectWellFormedInside(const std::string& svg) {
    // The ASSERT macros return from this function only, so after a failure here the calling test
    // carries on with its next line.
    const Document doc = Parse(svg);
    ASSERT_EQ(doc.problem, "");
    ASSERT_EQ(doc.roots, 1);
    ASSERT_EQ(doc.elements[0].name, "svg");
    const std::vector<double> box = Numbers(doc.elements[0].attributes.at("viewBox"));
    ASSERT_EQ(box.size(), 4u);
    // The first two numbers of the box are not used: the checks below run from 0 to the width and
    // height, which suits a view box that starts at 0 0.
    const double width = box[2], height = box[3];
    for (const Element& e : doc.elements) {
        for (const auto& [name, value] : e.attributes) {
            const bool horizontal = name == "x" || name == "x1" || name == "x2" || name == "cx";
            const bool vertical = name == "y" || name == "y1" || name == "y2" || name == "cy";
            if (!horizontal && !vertical) continue;
            const std::vector<double> v = Numbers(value);
            ASSERT_EQ(v.size(), 1u) << e.name << " " << name << "=" << value;
            // Written as two comparisons that must both hold, so a NaN coordinate fails as well.
            EXPECT_TRUE(v[0] >= 0 && v[0] <= (horizontal ? width : height)) << e.name << " " << name << "=" << value;
        }
        if (e.name == "rect") {
            // The loop above has checked the corner at x and y; this adds the opposite corner.
            EXPECT_LE(std::stod(e.attributes.at("x")) + std::stod(e.attributes.at("width")), width);
            EXPECT_LE(std::stod(e.attributes.at("y")) + std::stod(e.attributes.at("height")), height);
        }
        if (e.name == "polyline") {
            const std::vector<double> v = Numbers(e.attributes.at("points"));
            ASSERT_EQ(v.size() % 2, 0u);
            for (std::size_t k = 0; k < v.size(); k += 2) {
                EXPECT_TRUE(v[k] >= 0 && v[k] <= width) << v[k];
                EXPECT_TRUE(v[k + 1] >= 0 && v[k + 1] <= height) << v[k + 1];
            }
        }
    }
}

// Builds 101 samples 20 ms apart, from 0 to 2000 ms. Both counters grow by 20 a sample, but after
// sample 50 one of them gets i on top: it goes from 1000 to 1071 and then rises by 21 a sample.
// The state climbs from 0 and stays at 6 from sample 60. Delays are added at samples 5, 15, up to
// 95, ten in all.
RunTimeline::Device Lane(int port, bool withDelays) {
    RunTimeline::Device d;
    d.port = port;
    for (int i = 0; i <= 100; ++i) {
        const auto n = static_cast<std::uint64_t>(i);
        d.samples.push_back({20.0 * i, 20 * n, 20 * n + (i > 50 ? n : 0), std::min(i / 10, 6)});
        if (withDelays && i % 10 == 5) d.delays.push_back({20.0 * i, 5.0 + 0.1 * i});
    }
    return d;
}

// Counts elements and not data points: a series drawn as a single element counts once for its
// lane.
std::map<std::string, int> SeriesCounts(const Document& doc) {
    std::map<std::string, int> counts;
    for (const Element& e : doc.elements)
        if (e.attributes.count("data-series") != 0) ++counts[e.attributes.at("data-series")];
    return counts;
}

int TextCount(const Document& doc, const std::string& text) {
    int count = 0;
    // The text was decoded by Parse, so a label is compared with the string the timeline was
    // given, not with its escaped form. The match must be exact.
    for (const Element& e : doc.elements) count += e.name == "text" && e.text == text;
    return count;
}

TEST(RunTimelineSvg, DrawsEachLaneWithItsSeriesAndTheEventsEscaped) {
    RunTimeline timeline;
    timeline.seconds = 2;
    // The first lane has delays and the second has none, so the "delay per marker" series is
    // expected only once below. Ports count from 0 here too, and port 2 is titled "device 3".
    timeline.devices = {Lane(1, true), Lane(2, false)};
    const std::string fault = "fault: stall <ep 0x81> & \"reset\"";
    const std::string machineWide = "machine: 'suspend'";
    // Port 9 has no lane, so its event is expected in both lanes.
    timeline.events = {{500, 1, fault}, {800, 2, "stream restarted"}, {1000, 9, machineWide}};
    const std::string svg = RenderRunTimelineSvg(timeline);
    ExpectWellFormedInside(svg);
    const Document doc = Parse(svg);
    const std::map<std::string, int> expected = {{"capture", 2}, {"playback", 2}, {"SyncState", 2}, {"delay per marker", 1}};
    EXPECT_EQ(SeriesCounts(doc), expected);
    EXPECT_EQ(TextCount(doc, "device 2: transfers per interval"), 1);
    EXPECT_EQ(TextCount(doc, "device 3: loopback delay"), 0);
    // Each event is labelled once in its lane; one of a port without a lane in every lane.
    EXPECT_EQ(TextCount(doc, fault), 1);
    EXPECT_EQ(TextCount(doc, "stream restarted"), 1);
    EXPECT_EQ(TextCount(doc, machineWide), 2);
    // A direct look at the raw output: the '<' of the event's text must not survive where it could
    // start a tag.
    EXPECT_EQ(svg.find("<ep"), std::string::npos);
    // Ten delay points, one circle each (plus the legend's).
    int circles = 0;
    for (const Element& e : doc.elements) circles += e.name == "circle";
    EXPECT_EQ(circles, 10 + 1);
}

TEST(RunTimelineSvg, StaysWellFormedAndInsideForUnusualTimelines) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RunTimeline empty;
    RunTimeline noSamples;
    // A device that is present but has neither samples nor delays.
    noSamples.devices.push_back({3, {}, {}});
    RunTimeline countersReset;
    // The counters fall from 100 to 5, where an unsigned difference would wrap to a huge number.
    // The states 9 and -1 lie outside the 0 to 6 of a normal lane, and the delays include a NaN
    // and a value that would swamp any scale.
    countersReset.devices.push_back({1, {{0, 100, 100, 6}, {10, 5, 5, 9}, {20, 15, 15, -1}}, {{15, nan}, {16, 1e300}}});
    RunTimeline eventsOutside;
    eventsOutside.seconds = 1;
    eventsOutside.devices.push_back(Lane(1, true));
    // The run is set to 1 s, while the events lie before it, far after it and at no time at all,
    // and the lane's own samples go on to 2000 ms. The last text holds a control character that
    // XML does not allow.
    eventsOutside.events = {{-50, 1, "before"}, {1e6, 1, "long after"}, {nan, 1, "never"}, {10, 1, "bell\x07"}};
    const struct {
        const char* name;
        RunTimeline timeline;
    } cases[] = {{"empty", empty}, {"no samples", noSamples}, {"counters reset", countersReset}, {"events outside", eventsOutside}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What gets drawn for these timelines is left open; only the document's shape and the
        // limits of its coordinates are checked.
        ExpectWellFormedInside(RenderRunTimelineSvg(c.timeline));
    }
}

TEST(RunTimelineSvg, WritesTheFileOrSaysWhyNot) {
    RunTimeline timeline;
    timeline.devices.push_back(Lane(1, true));
    const std::string path = ::testing::TempDir() + "run_timeline_svg_test.svg";
    std::string error;
    ASSERT_TRUE(WriteRunTimelineSvg(timeline, path, &error)) << error;
    std::ifstream file(path);
    std::stringstream written;
    written << file.rdbuf();
    // The file must hold exactly what the renderer returns, which also requires two renderings of
    // one timeline to be identical.
    EXPECT_EQ(written.str(), RenderRunTimelineSvg(timeline));
    std::remove(path.c_str());
    // The directory does not exist, so the file cannot be created, and the error has to name the
    // path.
    EXPECT_FALSE(WriteRunTimelineSvg(timeline, "/nonexistent-directory/timeline.svg", &error));
    EXPECT_NE(error.find("/nonexistent-directory/timeline.svg"), std::string::npos);
}

TEST(SvgChart, EscapesMarkupAndDropsCharactersXmlForbids) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"a<b>c", "a&lt;b&gt;c"},
                 {"R&D", "R&amp;D"},
                 {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
                 {"bell\x07 nul\x1f", "bell nul"},
                 {"tab\tline\n", "tab\tline\n"},
                 {"\xc2\xb5s", "\xc2\xb5s"}};
    for (const auto& c : cases) EXPECT_EQ(EscapeSvgText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quill::tools
