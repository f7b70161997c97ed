// SPDX-License-Identifier: MIT
#include "script/ScriptLearn.h"

#include "app/Random.h"
#include "app/untTiko.h"
#include "script/ScriptRun.h"
#include "script/sjisconv.h"
#include "web/PageText.h"
#include "web/Utf8ToCp932.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

constexpr std::size_t npos = std::string_view::npos;

/// How far a marker reaches from the text, in bytes, and how many tags a cut may step over.
constexpr std::size_t MarkerReach = 512;
constexpr int CutTags = 8;
/// How far back an anchor is looked for, and how many anchors are tried.
constexpr std::size_t AnchorReach = 64 * 1024;
constexpr int AnchorTags = 256;
/// The page's bytes the searches for markers may read: some times the page, so a page of
/// any size is learnt in bounded time.
constexpr std::size_t PageReadings = 8;
/// Occurrences of the example looked at, aligned or not, and rules run over the page.
constexpr int Occurrences = 4096;
constexpr int RulesTried = 8;
constexpr int CountLimit = 50;

bool Blank(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

/// The start of the first occurrence of what in text, byte-wise; npos when none.
std::size_t Find(std::string_view text, std::string_view what, std::size_t from = 0)
{
    if (what.empty() || from > text.size())
        return npos;
    const void *hit = memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - text.data()) : npos;
}

/// The page as a script's deltags, trmstr and the balloon's reference decoding leave it,
/// with runs of blanks as one, and the way back from each of its bytes to the page.
class View
{
public:
    explicit View(std::string_view page)
    {
        m_text.reserve(page.size());
        bool lastBlank = false;
        bool newSegment = true;
        const auto open = [&](std::size_t p, std::size_t source) {
            m_segments.push_back({m_text.size(), p, source});
            newSegment = source != 0;
        };
        for (std::size_t i = 0; i < page.size();) {
            const char c = page[i];
            // A CDATA section's text stays between the two tag-like ends deltags removes.
            if (c == '<' && page.substr(i, 9) == "<![CDATA[") {
                i += 9;
                newSegment = true;
                continue;
            }
            if (c == '<') {
                const std::size_t close = page.find('>', i + 1);
                if (close == npos)
                    break; // deltags takes the rest of the text with an unclosed tag
                i = close + 1;
                newSegment = true;
                continue;
            }
            if (c == '>') {
                ++i;
                newSegment = true;
                continue;
            }
            if (Blank(c)) {
                if (!lastBlank) {
                    if (newSegment)
                        open(i, 0);
                    m_text += ' ';
                    lastBlank = true;
                } else
                    newSegment = true;
                ++i;
                continue;
            }
            if (c == '&') {
                // A reference ends at the first ';' and holds no other '&'.
                const std::string_view rest = page.substr(i, 48);
                const std::size_t semicolon = rest.find_first_of(";&<", 1);
                if (semicolon != npos && rest[semicolon] == ';') {
                    const std::string_view reference = rest.substr(0, semicolon + 1);
                    if (const std::string decoded = DecodeReferences(reference); decoded != reference) {
                        open(i, reference.size());
                        m_text += decoded;
                        lastBlank = !decoded.empty() && std::all_of(decoded.begin(), decoded.end(), Blank);
                        i += reference.size();
                        continue;
                    }
                }
            }
            if (newSegment)
                open(i, 0);
            std::size_t j = i + 1;
            while (j < page.size() && !Blank(page[j]) && page[j] != '<' && page[j] != '>' && page[j] != '&')
                ++j;
            m_text.append(page.substr(i, j - i));
            lastBlank = false;
            i = j;
        }
    }

    const std::string &Text() const { return m_text; }

    /// Where the byte at v of the view comes from.
    std::size_t Start(std::size_t v) const
    {
        const Segment &s = SegmentOf(v);
        return s.source ? s.p : s.p + (v - s.v);
    }
    /// Where the page's bytes behind the view's bytes before v end.
    std::size_t End(std::size_t v) const
    {
        const Segment &s = SegmentOf(v - 1);
        return s.source ? s.p + s.source : s.p + (v - s.v);
    }

private:
    struct Segment
    {
        std::size_t v;
        std::size_t p;
        std::size_t source; ///< bytes of a decoded reference; 0 for bytes the page holds as they are
    };

    const Segment &SegmentOf(std::size_t v) const
    {
        const auto it = std::upper_bound(m_segments.begin(), m_segments.end(), v,
                                         [](std::size_t x, const Segment &s) { return x < s.v; });
        return *(it - 1);
    }

    std::string m_text;
    std::vector<Segment> m_segments;
};

/// False when at lies inside a Shift_JIS character: after an odd run of lead-range bytes.
bool CharStart(std::string_view text, std::size_t at)
{
    // A run of lead-range bytes longer than any text holds is taken as no start.
    std::size_t leads = 0;
    while (at > leads && IsSjisLead(static_cast<unsigned char>(text[at - leads - 1])))
        if (++leads > 4096)
            return false;
    return leads % 2 == 0;
}

/// A marker a rule may hold: no digit (dates, counters, article numbers change), no id, no
/// quote (the script language cannot write one), no control byte, and none of the examples.
bool Clean(std::string_view marker, const std::vector<std::string> &examples)
{
    if (marker.empty() || marker.size() > MarkerReach)
        return false;
    bool tagName = false; // a digit of a tag's name (h3) is no number
    for (std::size_t i = 0; i < marker.size(); ++i) {
        const auto b = static_cast<unsigned char>(marker[i]);
        const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        const bool digit = b >= '0' && b <= '9';
        tagName = b == '<' || (tagName && (letter || digit || (b == '/' && marker[i - 1] == '<')));
        if ((digit && !tagName) || b == '\'' || (b < 0x20 && b != '\t'))
            return false;
        // Full-width digits, ０ to ９.
        if (b == 0x82 && i + 1 < marker.size() && static_cast<unsigned char>(marker[i + 1]) >= 0x4F &&
            static_cast<unsigned char>(marker[i + 1]) <= 0x58)
            return false;
    }
    if (FoldAscii(marker).find("id=") != npos)
        return false;
    return std::none_of(examples.begin(), examples.end(),
                        [&](const std::string &example) { return Find(marker, example) != npos; });
}

/// Cuts before the text at begin: begin itself, then the end of each tag that stands before it
/// with only blanks and tags between. A start marker ends at one of them.
std::vector<std::size_t> StartCuts(std::string_view page, std::size_t begin)
{
    std::vector<std::size_t> cuts{begin};
    std::size_t j = begin;
    for (int tags = 0; tags < CutTags; ++tags) {
        while (j > 0 && Blank(page[j - 1]))
            --j;
        if (j == 0 || page[j - 1] != '>')
            break;
        const std::size_t open = page.rfind('<', j - 1);
        if (open == npos || page.find('>', open) != j - 1)
            break;
        if (j != cuts.back())
            cuts.push_back(j);
        j = open;
    }
    return cuts;
}

/// Cuts after the text ending at end: end itself, then each tag start after it with only
/// blanks and tags between. An end marker starts at one of them.
std::vector<std::size_t> EndCuts(std::string_view page, std::size_t end)
{
    std::vector<std::size_t> cuts{end};
    std::size_t j = end;
    for (int tags = 0; tags < CutTags; ++tags) {
        while (j < page.size() && Blank(page[j]))
            ++j;
        if (j >= page.size() || page[j] != '<')
            break;
        if (j != cuts.back())
            cuts.push_back(j);
        const std::size_t close = page.find('>', j);
        if (close == npos)
            break;
        j = close + 1;
    }
    return cuts;
}

struct Marker
{
    std::size_t at;
    std::size_t size;
    int tier; ///< 0 tags from a tag or class name, 1 tags from another attribute, 2 with text
    std::string_view Of(std::string_view page) const { return page.substr(at, size); }
};

bool ByPreference(const Marker &a, const Marker &b)
{
    return a.tier != b.tier ? a.tier < b.tier : a.size < b.size;
}

/// True when the stretch holds only tags and blanks outside them; inTag says where it begins.
bool TagsOnly(std::string_view stretch, bool inTag)
{
    for (const char c : stretch) {
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        else if (!inTag && !Blank(c))
            return false;
    }
    return true;
}

/// The walk over the Shift_JIS characters of page[from, to), from a byte that starts one
/// (one after a '>' or a byte no character holds), calling visit(position, inTag).
template<typename Visit>
void WalkChars(std::string_view page, std::size_t from, std::size_t to, Visit visit)
{
    std::size_t i = from;
    if (const std::size_t close = page.substr(0, to).find('>', from); from > 0 && close != npos)
        i = close + 1;
    else
        while (i > 0 && i < to && static_cast<unsigned char>(page[i - 1]) >= 0x40)
            ++i;
    bool inTag = false;
    while (i < to) {
        visit(i, inTag);
        const char c = page[i];
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        i += IsSjisLead(static_cast<unsigned char>(c)) && i + 1 < to ? 2 : 1;
    }
}

/// Start markers ending at cut: from a tag, an attribute (a class name above all), a text
/// after a tag or a blank (a label), or a key of a JSON object.
void StartMarkers(std::string_view page, std::size_t cut, const std::vector<std::string> &examples,
                  std::vector<Marker> &out)
{
    WalkChars(page, cut > MarkerReach ? cut - MarkerReach : 0, cut, [&](std::size_t a, bool inTag) {
        const char c = page[a];
        const char before = a > 0 ? page[a - 1] : '>';
        int tier;
        if (c == '<')
            tier = 0;
        else if (inTag && Blank(before) && !Blank(c))
            tier = page.substr(a, 6) == "class=" ? 0 : 1;
        else if (!inTag && !Blank(c) && (before == '>' || Blank(before) || before == ',' || before == '{' ||
                                          before == '[' || c == '"'))
            tier = 2;
        else
            return;
        const std::string_view marker = page.substr(a, cut - a);
        if (marker.size() < 2 || !Clean(marker, examples))
            return;
        if (tier < 2 && !TagsOnly(marker, inTag && c != '<'))
            tier = 2;
        out.push_back({a, marker.size(), tier});
    });
}

/// End markers starting at cut: up to a tag's end, up to the end of its name or of an
/// attribute, or up to the next tag, blank or JSON delimiter.
void EndMarkers(std::string_view page, std::size_t cut, const std::vector<std::string> &examples,
                std::vector<Marker> &out)
{
    const std::size_t to = std::min(page.size(), cut + MarkerReach);
    bool inTag = false;
    for (std::size_t i = cut; i < to;) {
        const char c = page[i];
        std::size_t next = i + (IsSjisLead(static_cast<unsigned char>(c)) && i + 1 < to ? 2 : 1);
        if (c == '<')
            inTag = true;
        else if (c == '>')
            inTag = false;
        const char after = next < page.size() ? page[next] : '<';
        const bool boundary = c == '>' || (inTag && Blank(after)) ||
                              (!inTag && (after == '<' || Blank(after) || after == ',' || after == '}' ||
                                          after == ']' || c == '"'));
        if (boundary) {
            const std::string_view marker = page.substr(cut, next - cut);
            if (Clean(marker, examples))
                out.push_back({cut, marker.size(), page[cut] == '<' ? 0 : 1});
        }
        i = next;
    }
}

/// One place of an example on the page: the bytes behind it and the cuts around it.
struct Place
{
    std::size_t begin;
    std::size_t end;
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends;
};

/// A rule: delstr anchor, delstr start count times, cutstr end.
struct Rule
{
    std::string anchor;
    std::string start;
    int count = 1;
    std::string end;
    /// 0 the start marker alone, 1 after an anchor, 2 counted: the order of preference.
    int Kind() const { return !anchor.empty() ? 1 : count > 1 ? 2 : 0; }
};

class Learner
{
public:
    Learner(std::string_view page, const std::vector<std::string> &examples) : m_page(page), m_examples(examples) {}

    /// Rules for the places, the best first; the first place is the one shown, a second one
    /// must be framed by the same markers.
    std::vector<Rule> Rules(const std::vector<Place> &places)
    {
        const Place &place = places.front();
        std::vector<Marker> starts;
        for (const std::size_t cut : place.starts)
            StartMarkers(m_page, cut, m_examples, starts);
        std::stable_sort(starts.begin(), starts.end(), ByPreference);

        struct Start
        {
            const Marker *marker;
            std::string end;
        };
        std::vector<Rule> rules;
        std::vector<Start> notFirst;
        for (const Marker &start : starts) {
            if (rules.size() >= RulesTried)
                break;
            const std::string_view marker = start.Of(m_page);
            // A second item of the list is cut by the same markers.
            std::optional<std::size_t> secondCut;
            if (places.size() > 1 && !(secondCut = CutEndingWith(marker, places[1])))
                continue;
            std::optional<std::string> end = EndFor(start.at + start.size, places, secondCut);
            if (!end)
                continue;
            if (FirstAt(marker, 0, start.at))
                rules.push_back({{}, std::string(marker), 1, std::move(*end)});
            else if (notFirst.size() < 4)
                notFirst.push_back({&start, std::move(*end)});
        }
        if (!rules.empty())
            return rules;
        // A start marker that occurs earlier too: an anchor between, else a count.
        for (const Start &start : notFirst)
            if (std::optional<std::string> anchor = AnchorFor(*start.marker))
                rules.push_back({std::move(*anchor), std::string(start.marker->Of(m_page)), 1, start.end});
        if (!rules.empty())
            return rules;
        for (const Start &start : notFirst)
            if (const int count = CountTo(*start.marker))
                rules.push_back({{}, std::string(start.marker->Of(m_page)), count, start.end});
        return rules;
    }

private:
    /// True when the first occurrence of the marker at or after from is at at. Each byte read
    /// is spent from the budget; once it is spent, nothing more is true.
    bool FirstAt(std::string_view marker, std::size_t from, std::size_t at)
    {
        const std::size_t end = at + marker.size();
        if (at < from || end > m_page.size() || m_budget == 0)
            return false;
        const std::size_t hit = Find(m_page.substr(0, end), marker, from);
        const std::size_t read = (hit == npos ? end : hit + marker.size()) - from;
        m_budget -= std::min(m_budget, read);
        return hit == at;
    }

    /// The cut before the place that the marker ends at.
    std::optional<std::size_t> CutEndingWith(std::string_view marker, const Place &place) const
    {
        for (const std::size_t cut : place.starts)
            if (cut >= marker.size() && m_page.substr(cut - marker.size(), marker.size()) == marker)
                return cut;
        return std::nullopt;
    }

    /// The best end marker after a start marker that ends at from: its first occurrence after
    /// from is right after the text, and so after secondFrom for the second item.
    std::optional<std::string> EndFor(std::size_t from, const std::vector<Place> &places,
                                      std::optional<std::size_t> secondFrom)
    {
        std::vector<Marker> ends;
        for (const std::size_t cut : places.front().ends)
            EndMarkers(m_page, cut, m_examples, ends);
        std::stable_sort(ends.begin(), ends.end(), ByPreference);
        for (const Marker &end : ends) {
            const std::string_view marker = end.Of(m_page);
            if (!FirstAt(marker, from, end.at))
                continue;
            if (secondFrom && !FirstAtCut(marker, places[1], *secondFrom))
                continue;
            return std::string(marker);
        }
        return std::nullopt;
    }

    bool FirstAtCut(std::string_view marker, const Place &place, std::size_t from)
    {
        return std::any_of(place.ends.begin(), place.ends.end(), [&](std::size_t cut) {
            return FirstAt(marker, from, cut);
        });
    }

    /// A tag before the start marker (or its class name on) that is first on the page where it
    /// stands, after which the start marker's first occurrence is the one before the text.
    std::optional<std::string> AnchorFor(const Marker &start)
    {
        const std::string_view marker = start.Of(m_page);
        const std::size_t floor = start.at > AnchorReach ? start.at - AnchorReach : 0;
        std::size_t at = start.at;
        for (int tags = 0; tags < AnchorTags && at > floor; ++tags) {
            at = m_page.rfind('<', at - 1);
            if (at == npos || at < floor)
                break;
            const std::size_t close = m_page.find('>', at);
            if (close == npos || close >= start.at)
                continue;
            const std::string_view tag = m_page.substr(at, close + 1 - at);
            for (const std::size_t from : {std::size_t{0}, tag.find(" class=")}) {
                if (from == npos)
                    continue;
                const std::string_view anchor = tag.substr(from == 0 ? 0 : from + 1);
                const std::size_t after = close + 1;
                if (anchor.size() < 4 || !Clean(anchor, m_examples) || !FirstAt(marker, after, start.at))
                    continue;
                if (FirstAt(anchor, 0, after - anchor.size()))
                    return std::string(anchor);
            }
        }
        return std::nullopt;
    }

    /// How many times delstr must remove the marker to reach the one before the text; 0 when
    /// that is more than a script should repeat.
    int CountTo(const Marker &start)
    {
        const std::string_view marker = start.Of(m_page);
        std::size_t from = 0;
        for (int count = 1; count <= CountLimit; ++count) {
            const std::size_t at = Find(m_page.substr(0, start.at + start.size), marker, from);
            const std::size_t read = (at == npos ? start.at + start.size : at + marker.size()) - from;
            if (read > m_budget)
                return 0;
            m_budget -= read;
            if (at == start.at)
                return count;
            if (at == npos || at > start.at)
                return 0;
            from = at + marker.size();
        }
        return 0;
    }

    std::string_view m_page;
    const std::vector<std::string> &m_examples;
    std::size_t m_budget = PageReadings * m_page.size() + MarkerReach;
};

/// Places of an example in the view that start characters: the first few and the last few,
/// since a page often names again near its end what it lists first (a list of recent entries).
std::vector<Place> PlacesOf(const View &view, std::string_view page, const std::string &example, int limit)
{
    std::vector<std::size_t> first;
    std::vector<std::size_t> last;
    const auto half = static_cast<std::size_t>(std::max(1, limit / 2));
    int looked = 0;
    for (std::size_t at = Find(view.Text(), example); at != npos && looked < Occurrences;
         at = Find(view.Text(), example, at + 1), ++looked) {
        if (!CharStart(view.Text(), at))
            continue;
        if (first.size() < half)
            first.push_back(at);
        else {
            last.push_back(at);
            if (last.size() > half)
                last.erase(last.begin());
        }
    }
    std::vector<Place> places;
    for (const std::vector<std::size_t> *ats : {&first, &last})
        for (const std::size_t at : *ats) {
            const std::size_t begin = view.Start(at);
            const std::size_t end = view.End(at + example.size());
            places.push_back({begin, end, StartCuts(page, begin), EndCuts(page, end)});
        }
    return places;
}

std::string Quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

std::vector<std::string> ScriptLines(const Rule &rule, const LearnRequest &request, bool eucJp)
{
    // A quote would end the literal early: the caption takes the full-width one, the address
    // its percent form.
    std::string caption = request.caption.empty() ? Utf8ToCp932("新しいスクリプト") : request.caption;
    std::string address = request.address;
    for (std::size_t at; (at = caption.find('\'')) != npos;)
        caption.replace(at, 1, "\x81\x66");
    for (std::size_t at; (at = address.find('\'')) != npos;)
        address.replace(at, 1, "%27");
    std::erase_if(caption, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
    std::erase_if(address, [](char c) { return Blank(c); });

    std::vector<std::string> lines{Utf8ToCp932("// 例の文字から作ったスクリプト (kiroru-script --learn)"),
                                   "@caption=" + Quoted(caption)};
    if (address.empty()) {
        lines.push_back(Utf8ToCp932("// ページのアドレスを書いて、行頭の // を消します"));
        lines.push_back("// @address='http://'");
    } else
        lines.push_back("@address=" + Quoted(address));
    if (eucJp)
        lines.push_back("euctosjis$0");
    if (!rule.anchor.empty())
        lines.push_back("delstr$0:" + Quoted(rule.anchor));
    for (int i = 0; i < rule.count; ++i)
        lines.push_back("delstr$0:" + Quoted(rule.start));
    lines.push_back("cutstr$0:" + Quoted(rule.end));
    lines.push_back("deltags$0");
    lines.push_back("trmstr$0");
    lines.push_back("$1=" + Quoted(CaptionTitle(caption)));
    lines.push_back("balloontitle$1");
    lines.push_back("balloontips$0");
    return lines;
}

LearnResult Failure(std::string_view japanese, std::string english)
{
    LearnResult result;
    result.failure = Utf8ToCp932(japanese);
    result.failureEnglish = std::move(english);
    return result;
}

} // namespace

std::string NormalizeBlanks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : Trim(text)) {
        if (!Blank(c))
            out += c;
        else if (out.back() != ' ')
            out += ' ';
    }
    return out;
}

std::string CaptionTitle(std::string_view caption)
{
    std::string title(caption);
    // "(&M)" and "（&M）" go whole; any other '&' marks the key that follows it.
    for (const std::string_view open : {std::string_view("("), std::string_view("\x81\x69")}) {
        const std::string_view close = open.size() == 1 ? ")" : "\x81\x6A";
        const std::size_t at = title.find(std::string(open) + "&");
        if (at != npos && at + open.size() + 2 <= title.size() &&
            title.compare(at + open.size() + 2, close.size(), close) == 0) {
            title.erase(at, open.size() + 2 + close.size());
            break;
        }
    }
    for (std::size_t at = title.find('&'); at != npos; at = title.find('&', at + 1)) {
        // "&&" stands for one '&'.
        title.erase(at, 1);
    }
    return std::string(Trim(title));
}

LearnResult LearnScript(const LearnRequest &request)
{
    std::vector<std::string> examples;
    for (const std::string &example : request.examples)
        examples.push_back(NormalizeBlanks(example));
    if (examples.empty() || std::any_of(examples.begin(), examples.end(), [](const std::string &e) { return e.empty(); }))
        return Failure("例の文字が空です。ほしい文字をページからコピーして貼り付けてください。",
                       "the example is empty: paste the text wanted from the page");

    // The page as the script will see it: in CP932, without line breaks.
    std::string scriptPage = request.page;
    BringToScriptEncoding(scriptPage, request.contentType, request.charset);
    const bool eucJp = LeftInEucJp(request.page, request.contentType, request.charset);
    std::string page = StripLineBreaks(scriptPage);
    if (eucJp) {
        KatakanaShift shift;
        page = EucToSjis(page, shift);
    }
    if (std::string_view(page).substr(0, 64 * 1024).find('\0') != npos)
        return Failure("このページは文字のページではないようです (画像などのファイルです)。",
                       "the page is not text (a picture or another file)");

    const View view(page);
    std::vector<Place> firsts = PlacesOf(view, page, examples.front(), RulesTried);
    if (firsts.empty())
        return Failure("例の文字がページに見つかりません。タグの中 (属性) の文字や、表示されるまでに"
                       "組み立てられる文字は切り出せません。",
                       "the example is not on the page as a script sees it (text inside a tag, or put "
                       "together by the page's programs, cannot be cut out)");
    std::optional<Place> second;
    if (examples.size() > 1) {
        // Two items of one list: the rule shows the one that comes first on the page.
        std::vector<Place> seconds = PlacesOf(view, page, examples[1], 2);
        if (seconds.empty())
            return Failure("二つめの例の文字がページに見つかりません。",
                           "the second example is not on the page as a script sees it");
        if (seconds.front().begin < firsts.front().begin) {
            std::swap(examples[0], examples[1]);
            std::swap(firsts.front(), seconds.front());
            firsts.resize(1);
        }
        second = seconds.front();
    }

    // Every place of the example shows the same text today; the one with the cleanest rule
    // is the one most likely to hold tomorrow.
    Learner learner(page, examples);
    std::vector<Rule> rules;
    for (const Place &place : firsts) {
        std::vector<Place> places{place};
        if (second)
            places.push_back(*second);
        for (Rule &rule : learner.Rules(places))
            rules.push_back(std::move(rule));
        if (!rules.empty() && rules.front().Kind() == 0)
            break;
    }
    std::stable_sort(rules.begin(), rules.end(), [](const Rule &a, const Rule &b) { return a.Kind() < b.Kind(); });
    MessageFile noMessages;
    Random random;
    for (std::size_t i = 0; i < rules.size() && i < RulesTried; ++i) {
        // The rule is only as good as what the script runner makes of it.
        LearnResult result;
        result.lines = ScriptLines(rules[i], request, eucJp);
        KatakanaShift shift;
        const ScriptBalloon balloon = RunPageScript(result.lines, scriptPage, 1, {}, noMessages, random, shift);
        result.title = DecodeReferences(balloon.title);
        result.shown = DecodeReferences(balloon.text);
        if (!balloon.error && NormalizeBlanks(result.shown) == examples.front())
            return result;
    }
    return Failure("例の文字を切り出す決まりが見つかりませんでした。もう少し長い例か、別の例で試してください。",
                   "no rule around the example holds on this page: try a longer or another example");
}

std::string ScriptFileName(std::string_view utf8Caption)
{
    std::string name;
    for (const char c : CaptionTitle(utf8Caption)) {
        // A folder part, a control byte or a character that needs quoting becomes a blank.
        const auto b = static_cast<unsigned char>(c);
        name += b < 0x20 || b == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != npos ? ' ' : c;
    }
    name = NormalizeBlanks(name);
    // No hidden file, and "." or ".." name no file at all.
    while (!name.empty() && (name.front() == '.' || name.front() == ' '))
        name.erase(0, 1);
    // Cut at a character's start: UTF-8 continuation bytes are 0x80 to 0xBF.
    if (name.size() > 80) {
        std::size_t cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name = NormalizeBlanks(name.substr(0, cut));
    }
    return (name.empty() ? std::string("新しいスクリプト") : name) + ".tks";
}
