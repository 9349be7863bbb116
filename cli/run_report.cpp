/*
 * Turns the outcome of each file into a section of HTML and joins the sections into one page that
 * needs nothing beside it, since its pictures are PNG data inside the page. A section is text and
 * a table of figures and, when spectra were gathered, one drawing per channel made with Cairo, the
 * channels being shared out over several threads. The page goes out either in one piece or through
 * ReportWriter, which takes sections in whatever order files finish and writes them in file order.
 * Both ways write to a PendingFile and commit it last, so a failure on the way leaves the commit
 * undone.
 */
#include "cli/run_report.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "cli/pending_file.h"
#include "cli/sound_file.h"
#include "cli/spectrogram.h"
#include "plugin/available_cores.h"

namespace hushmark::cli {

namespace {

// ---- text for the page ----

// The length of the well-formed UTF-8 character at text[at], or 0 when the bytes there are not
// one; then `bad` is how many bytes to replace by one U+FFFD (the longest start of a character
// they make, at least one byte), as browsers and JSON encoders do.
std::size_t utf8Length(const std::string& text, std::size_t at, std::size_t& bad) {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise compare as a
    // negative number and pass for ASCII below. `at` must lie inside the text, as the lead byte is
    // read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte; the others are 0x80 to 0xBF
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms. They fall through
    // to the last branch, as do stray continuation bytes and 0xF5 upwards, and are replaced
    // singly, `bad` still being 1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    // Stops at the first byte that cannot continue the character, which is then looked at afresh.
    // E2 82 41 fails at k = 2, so two bytes become one U+FFFD and the 'A' survives; ED A0 80 fails
    // at k = 1, and its three bytes are replaced one by one. A character cut off by the end of the
    // text fails the same way.
    for (std::size_t k = 1; k < length; ++k) {
        const bool inRange = at + k < text.size() && byte(at + k) >= (k == 1 ? low : 0x80) &&
                             byte(at + k) <= (k == 1 ? high : 0xBF);
        if (!inRange) {
            bad = k;
            return 0;
        }
    }
    return length;
}

// Text for the page: the markup characters escaped, and bytes that are not UTF-8 (a file name
// from another system's encoding) shown as U+FFFD, so that the page is the UTF-8 it declares.
std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t bad = 1;
        const std::size_t length = utf8Length(text, at, bad);
        if (length == 0) {
            // U+FFFD itself in UTF-8. `bad` is at least 1, so the loop moves on whatever the bytes
            // are.
            out += "\xEF\xBF\xBD";
            at += bad;
            continue;
        }
        if (length > 1) {
            out.append(text, at, length);
            at += length;
            continue;
        }
        // Only single ASCII bytes get here, longer characters having been copied whole above. Both
        // quotes are escaped too, because the result also goes into attribute values such as an
        // image's alt text.
        switch (const char c = text[at++]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Standard base64: three bytes make four digits, and a short last group is filled with zero bits
// and marked with '='. The single byte 0x4D gives the triple 0x4D0000, digits 19 and 16, hence
// "TQ==". The reserve is exact, four characters for each group of three begun.
std::string base64(const std::vector<unsigned char>& data) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const unsigned a = data[i];
        const unsigned b = i + 1 < data.size() ? data[i + 1] : 0u;
        const unsigned c = i + 2 < data.size() ? data[i + 2] : 0u;
        const unsigned triple = (a << 16) | (b << 8) | c;
        out += digits[(triple >> 18) & 63];
        out += digits[(triple >> 12) & 63];
        out += i + 1 < data.size() ? digits[(triple >> 6) & 63] : '=';
        out += i + 2 < data.size() ? digits[triple & 63] : '=';
    }
    return out;
}

// The result is markup, not plain text: a figure without data (NaN) becomes a dash entity and a
// level of minus infinity the word "silence". It must therefore not pass through escapeHtml, which
// would show the entities literally. `format` has to take exactly one double.
std::string number(double value, const char* format) {
    if (std::isnan(value)) return "&ndash;";
    if (std::isinf(value)) return value < 0 ? "silence" : "&infin;";
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// ---- Cairo, owned ----

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Cairo reports a failed creation through the status of the surface it returns, not by a null
// pointer, so the status is what must be checked. A new surface starts out black; the pictures
// paint it white before drawing.
Surface newSurface(int width, int height) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot make a picture");
    return surface;
}

// Cairo hands over the PNG in pieces of its own choosing, so each call appends to the vector that
// `closure` points to.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    auto* bytes = static_cast<std::vector<unsigned char>*>(closure);
    bytes->insert(bytes->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// The picture as an <img> element with its PNG in a data URI.
std::string imageElement(cairo_surface_t* surface, const std::string& alt) {
    cairo_surface_flush(surface);
    std::vector<unsigned char> png;
    if (cairo_surface_write_to_png_stream(surface, appendPng, &png) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("cannot encode a picture");
    }
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    return "<img width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" alt=\"" +
           escapeHtml(alt) + "\" src=\"data:image/png;base64," + base64(png) + "\">";
}

// The family the page's style sheet also names first, so that the labels in the pictures match the
// text around them.
const char* kFont = "DejaVu Sans";

// alignX places the text against x: 0 starts it there, 0.5 centres it, 1 ends it there. alignY 0
// puts the baseline on y, while 0.5 lowers it by 0.36 of the size (3.6 at size 10) to centre the
// text roughly on y. The current colour and transform apply, which is how the rotated axis titles
// are made. It moves the current point, so finish a path being built before calling it.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, double alignX = 0.0, double alignY = 0.0) {
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - alignX * e.x_advance, y + alignY * size * 0.72);
    cairo_show_text(cr, s.c_str());
}

// Takes 0xRRGGBB: 0x2a9d5c is 42, 157 and 92 out of 255. The colour stays set for fills, strokes
// and text until the next call.
void colour(cairo_t* cr, std::uint32_t rgb) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0);
}

// A dark-to-light colour scale (black, purple, red, orange, pale yellow), t from 0 to 1.
std::uint32_t heat(double t) {
    static constexpr std::array<std::array<double, 3>, 5> stops = {{
        {0, 0, 4}, {81, 18, 124}, {183, 55, 121}, {252, 137, 97}, {252, 253, 191}}};
    // t is stretched to 0..4 over the five stops, then mixed between two neighbours: t = 0.6 gives
    // 2.4, so stop 2 counts 0.6 and stop 3 counts 0.4, and red is 183 * 0.6 + 252 * 0.4 = 210.6,
    // rounded to 211. Capping i at 3 makes t = 1 land on the last stop with f = 1 instead of
    // reading past the array.
    t = std::clamp(t, 0.0, 1.0) * (stops.size() - 1);
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(t), stops.size() - 2);
    const double f = t - static_cast<double>(i);
    std::uint32_t rgb = 0;
    for (int k = 0; k < 3; ++k) {
        const double v = stops[i][static_cast<std::size_t>(k)] * (1 - f) + stops[i + 1][static_cast<std::size_t>(k)] * f;
        rgb = (rgb << 8) | static_cast<std::uint32_t>(std::lround(v));
    }
    return rgb;
}

// A round step for axis ticks: about `wanted` ticks over `span`.
double tickStep(double span, double wanted) {
    // The step is the first of 1, 2, 5 or 10 times a power of ten that is not below span / wanted:
    // a span of 22.05 with 5 wanted gives 4.41 and so a step of 5. The span must be above zero,
    // for its logarithm is taken.
    const double raw = span / wanted;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) return m * power;
    }
    return 10.0 * power;
}

// The step picks the form so that neighbouring labels differ: tenths below a step of one second,
// whole seconds below a minute, and minutes from there on or from ten minutes into the file. 100 s
// at a step of 100 reads "1:40".
std::string timeLabel(double seconds, double step) {
    char label[32];
    if (step >= 60.0 || seconds >= 600.0) {
        std::snprintf(label, sizeof label, "%d:%02d", static_cast<int>(seconds) / 60, static_cast<int>(seconds) % 60);
    } else if (step >= 1.0) {
        std::snprintf(label, sizeof label, "%.0f s", seconds);
    } else {
        std::snprintf(label, sizeof label, "%.1f s", seconds);
    }
    return label;
}

// ---- the channel picture ----

constexpr int kLeft = 74;        // room for the frequency axis
// One pixel for each column gathered. The axes, the frame marks and the strip all scale by this
// width, while paintSpectrogram draws one pixel per column, so the two have to agree for times to
// line up.
constexpr int kPlotWidth = SpectrogramGatherer::kColumns;
constexpr int kPlotHeight = 220;
constexpr int kRight = 96;       // room for the colour bar
constexpr int kTop = 26;
constexpr int kGap = 34;         // between the two spectrograms (their titles)
constexpr int kStripRow = 13;
constexpr double kColourSteps = 100.0;

// The spectrogram itself, pixel by pixel: each row the loudest of the bins it covers.
void paintSpectrogram(cairo_t* cr, const Spectrogram& s, double x, double y, double topDb, double rangeDb) {
    // Pixels are written straight into the image's memory, so pending drawing is flushed first,
    // and Cairo is told of the change by mark_dirty before the image is used as a source.
    Surface image = newSurface(s.columns, kPlotHeight);
    cairo_surface_flush(image.get());
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    std::array<std::uint32_t, static_cast<std::size_t>(kColourSteps) + 1> palette{};
    for (std::size_t k = 0; k < palette.size(); ++k) palette[k] = heat(static_cast<double>(k) / kColourSteps);
    for (int row = 0; row < kPlotHeight; ++row) {
        // Shares the bins out over 220 rows. With 440 bins the top row takes 438 and 439; with 110
        // bins two rows fall on the same bin, and the max with b0 + 1 keeps the range from being
        // empty. b1 never exceeds the number of bins.
        const int fromRow = kPlotHeight - 1 - row;  // row 0 is the top: the highest frequencies
        const int b0 = fromRow * s.bins / kPlotHeight;
        const int b1 = std::max(b0 + 1, (fromRow + 1) * s.bins / kPlotHeight);
        // The stride is in bytes and Cairo may pad a row, so the row is found by stride and not by
        // counting columns.
        auto* pixels = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride);
        for (int c = 0; c < s.columns; ++c) {
            float power = 0.0f;
            for (int b = b0; b < b1; ++b) power = std::max(power, s.powerAt(c, b));
            const float level = Spectrogram::levelOf(power);
            // 100 steps of 1 dB: as fine as the eye tells apart.
            const double step = std::round((level - (topDb - rangeDb)) / rangeDb * kColourSteps);
            // With a top of 0 dB and a range of 100, a level of -37.4 gives step 63. The clamp
            // puts what lies below the range on the darkest colour and keeps the index within the
            // 101 entries of the palette.
            pixels[c] = palette[static_cast<std::size_t>(std::clamp(step, 0.0, kColourSteps))];
        }
    }
    cairo_surface_mark_dirty(image.get());
    cairo_set_source_surface(cr, image.get(), x, y);
    cairo_paint(cr);
}

// The frequencies run in kHz from 0 at the bottom edge to half the sample rate at the top,
// linearly as the rows do. At 44100 Hz the top is 22.05, and the ticks stand at 0, 5, 10, 15 and
// 20.
void frequencyAxis(cairo_t* cr, double x, double y, double sampleRate) {
    const double nyquistKhz = sampleRate / 2000.0;
    const double step = tickStep(nyquistKhz, 5.0);
    colour(cr, 0x202020);
    cairo_set_line_width(cr, 1.0);
    for (double f = 0.0; f <= nyquistKhz + 1e-9; f += step) {
        // A line one unit wide covers one row of pixels only when its centre lies on a half, hence
        // the rounding and the added 0.5; without them it would be smeared over two rows. The
        // other axes do the same.
        const double py = std::round(y + kPlotHeight - f / nyquistKhz * kPlotHeight) + 0.5;
        cairo_move_to(cr, x - 5, py);
        cairo_line_to(cr, x, py);
        cairo_stroke(cr);
        char label[32];
        std::snprintf(label, sizeof label, step < 1.0 ? "%.1f" : "%.0f", f);
        text(cr, x - 8, py, label, 11, 1.0, 0.5);
    }
    cairo_save(cr);
    cairo_translate(cr, 14, y + kPlotHeight / 2.0);
    cairo_rotate(cr, -3.14159265358979323846 / 2);
    text(cr, 0, 0, "kHz", 11, 0.5, 0.5);
    cairo_restore(cr);
}

void timeAxis(cairo_t* cr, double x, double y, double seconds) {
    const double step = tickStep(std::max(seconds, 1e-3), 9.0);
    colour(cr, 0x202020);
    cairo_set_line_width(cr, 1.0);
    // The step is added up again and again, so rounding may carry the last tick slightly past the
    // end; the 1e-9 still lets it through. 90 seconds with 9 intervals wanted gives ticks from 0
    // to 90, ten apart.
    for (double t = 0.0; t <= seconds + 1e-9; t += step) {
        const double px = std::round(x + t / seconds * kPlotWidth) + 0.5;
        cairo_move_to(cr, px, y);
        cairo_line_to(cr, px, y + 5);
        cairo_stroke(cr);
        text(cr, px, y + 16, timeLabel(t, step), 11, 0.5);
    }
}

// Short white marks on the upper and lower edges of a spectrogram where frames join.
void frameJoins(cairo_t* cr, const ChannelAnalysis& a, double x, double y) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1.0);
    const double length = static_cast<double>(a.header.length);
    // Begins at the second frame, because the first has no neighbour before it. Each join is where
    // a frame's owned part starts, counted from the channel's first sample: 120000 samples into a
    // channel of 480000 the mark stands at a quarter of the width.
    for (std::size_t j = 1; j < a.frames.size(); ++j) {
        const double at = static_cast<double>(a.frames[j].ownedStart - a.header.firstSample);
        const double px = std::round(x + at / length * kPlotWidth) + 0.5;
        cairo_move_to(cr, px, y);
        cairo_line_to(cr, px, y + 6);
        cairo_move_to(cr, px, y + kPlotHeight - 6);
        cairo_line_to(cr, px, y + kPlotHeight);
        cairo_stroke(cr);
    }
}

// Two rows under the spectrograms: the segments taken as noise, and the frames that waited.
void analysisStrip(cairo_t* cr, const ChannelAnalysis& a, double x, double y) {
    const ZelAnalysisHeader& h = a.header;
    const double length = static_cast<double>(h.length);
    auto px = [&](double position) { return x + (position - static_cast<double>(h.firstSample)) / length * kPlotWidth; };
    colour(cr, 0xe8e8e8);
    cairo_rectangle(cr, x, y, kPlotWidth, 2 * kStripRow + 2);
    cairo_fill(cr);
    // Noise segments, merged where they touch or overlap, at least one pixel wide.
    colour(cr, 0x2a9d5c);
    // Segments begin this many samples apart within a frame. The type is 64 bits wide, which keeps
    // k * hop from overflowing in a long file.
    const sf_count_t hop = h.segmentLength - h.segmentOverlap;
    double runStart = -1.0, runEnd = -1.0;
    // A negative runStart means that no run is open yet; real positions begin at the left margin.
    // The run is widened to whole pixels. Nothing is reset here, so the caller must set a new run
    // after each call except the last.
    auto flush = [&] {
        if (runStart < 0) return;
        cairo_rectangle(cr, std::floor(runStart), y, std::max(1.0, std::ceil(runEnd) - std::floor(runStart)), kStripRow);
        cairo_fill(cr);
    };
    for (const ZelFrameEntry& f : a.frames) {
        for (int k = 0; k < f.segmentCount; ++k) {
            // noiseFlags is one array for the whole channel, and firstSegment is where this
            // frame's part of it begins.
            if (a.noiseFlags[f.firstSegment + static_cast<std::uint64_t>(k)] == 0) continue;
            const double from = px(static_cast<double>(f.firstSample + k * hop));
            const double to = px(static_cast<double>(std::min<sf_count_t>(f.firstSample + k * hop + h.segmentLength,
                                                                           f.firstSample + f.length)));
            // Gaps of up to one pixel are closed. The max is needed because a segment is cut at
            // the end of its frame, so a later one may end before the run does. runStart is not
            // lowered here: the merging relies on segments coming in rising order of time.
            if (runStart >= 0 && from <= runEnd + 1.0) {
                runEnd = std::max(runEnd, to);
            } else {
                flush();
                runStart = from;
                runEnd = to;
            }
        }
    }
    flush();
    for (const ZelFrameEntry& f : a.frames) {
        // A frame may carry both flags, and being left uncleaned then decides the colour. The
        // owned parts are drawn, as frameJoins does, not the whole frames. These two colours and
        // the green of the noise row are repeated in the key in pageHead and must change with it.
        if (!(f.state & (ZEL_FRAME_WAITED | ZEL_FRAME_UNCLEANED))) continue;
        colour(cr, (f.state & ZEL_FRAME_UNCLEANED) ? 0xc0392b : 0xe69a28);
        const double from = px(static_cast<double>(f.ownedStart));
        const double to = px(static_cast<double>(f.ownedStart + f.ownedLength));
        cairo_rectangle(cr, std::floor(from), y + kStripRow + 2, std::max(1.0, std::ceil(to) - std::floor(from)), kStripRow);
        cairo_fill(cr);
    }
    colour(cr, 0x202020);
    text(cr, x - 8, y + kStripRow / 2.0, "noise", 10, 1.0, 0.5);
    text(cr, x - 8, y + kStripRow * 1.5 + 2, "waited", 10, 1.0, 0.5);
}

void colourBar(cairo_t* cr, double x, double y, double height, double topDb, double rangeDb) {
    for (int i = 0; i < static_cast<int>(height); ++i) {
        colour(cr, heat(1.0 - i / height));
        cairo_rectangle(cr, x, y + i, 14, 1);
        cairo_fill(cr);
    }
    colour(cr, 0x202020);
    const double step = tickStep(rangeDb, 6.0);
    // Ticks fall on multiples of the step, starting at the first one inside the range: with a top
    // of -10 and a range of 100 the step is 20, the ceiling of -5.5 is -5, and the labels run from
    // -100 to -20.
    for (double db = std::ceil((topDb - rangeDb) / step) * step; db <= topDb + 1e-9; db += step) {
        const double py = std::round(y + (topDb - db) / rangeDb * height) + 0.5;
        cairo_set_line_width(cr, 1.0);
        cairo_move_to(cr, x + 14, py);
        cairo_line_to(cr, x + 18, py);
        cairo_stroke(cr);
        char label[16];
        std::snprintf(label, sizeof label, "%.0f", db);
        text(cr, x + 21, py, label, 10, 0.0, 0.5);
    }
    // Along the bar, beside its numbers: the levels are not dB FS, as the tables' are.
    cairo_save(cr);
    cairo_translate(cr, x + 66, y + height / 2.0);
    cairo_rotate(cr, -M_PI / 2.0);
    text(cr, 0.0, 0.0, "dB relative to a full-scale sine", 10, 0.5, 0.5);
    cairo_restore(cr);
}

// `a` may be null; the strip and the frame marks are then left out and one line of text takes
// their place, which makes the picture 14 pixels lower (556 instead of 570). `before` gives the
// sample rate and the duration for both spectrograms, so the two must describe the same stretch of
// sound.
std::string channelPicture(const Spectrogram& before, const Spectrogram& after, const ChannelAnalysis* a,
                           const std::string& name) {
    const int stripTop = kTop + 2 * kPlotHeight + kGap + 30;
    const int height = stripTop + (a != nullptr ? 2 * kStripRow + 2 : 14) + 12;
    const int width = kLeft + kPlotWidth + kRight;
    Surface surface = newSurface(width, height);
    Context cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());

    // One colour scale for both: from the loudest level of either, 100 dB down.
    float strongest = 0.0f;
    for (const float p : before.power) strongest = std::max(strongest, p);
    for (const float p : after.power) strongest = std::max(strongest, p);
    const float loudest = Spectrogram::levelOf(strongest);
    const double rangeDb = 100.0;
    // The top is rounded up to a multiple of 10 dB: a loudest level of -13.2 gives a scale from
    // -110 to -10. When nothing rises above -290 dB the top is 0, which paints both spectrograms
    // in the darkest colour.
    const double topDb = loudest > -290.0f ? std::ceil(loudest / 10.0) * 10.0 : 0.0;
    const double seconds = static_cast<double>(before.frames) / before.sampleRate;

    const double y0 = kTop;
    const double y1 = kTop + kPlotHeight + kGap;
    colour(cr.get(), 0x202020);
    text(cr.get(), kLeft, y0 - 8, name + ": before", 12);
    text(cr.get(), kLeft, y1 - 8, name + ": after", 12);
    paintSpectrogram(cr.get(), before, kLeft, y0, topDb, rangeDb);
    paintSpectrogram(cr.get(), after, kLeft, y1, topDb, rangeDb);
    if (a != nullptr) {
        // The marks go on after both spectrograms, which would otherwise cover them.
        frameJoins(cr.get(), *a, kLeft, y0);
        frameJoins(cr.get(), *a, kLeft, y1);
    }
    frequencyAxis(cr.get(), kLeft, y0, before.sampleRate);
    frequencyAxis(cr.get(), kLeft, y1, before.sampleRate);
    timeAxis(cr.get(), kLeft, y1 + kPlotHeight, seconds);
    colourBar(cr.get(), kLeft + kPlotWidth + 18, y0, 2 * kPlotHeight + kGap, topDb, rangeDb);
    if (a != nullptr) {
        analysisStrip(cr.get(), *a, kLeft, stripTop);
    } else {
        colour(cr.get(), 0x606060);
        text(cr.get(), kLeft, stripTop + 7, "The plug-in gave no analysis of this run: no noise segments or frames to show.", 11, 0.0, 0.5);
    }
    return imageElement(surface.get(), name + ": spectrogram before and after");
}

// The final noise profile: per-bin power in dB full scale over a logarithmic frequency axis.
std::string profilePicture(const ChannelAnalysis& a, const std::string& name) {
    const ZelAnalysisHeader& h = a.header;
    constexpr int width = 640, height = 260, left = 62, right = 16, top = 24, bottom = 36;
    const int plotW = width - left - right, plotH = height - top - bottom;
    Surface surface = newSurface(width, height);
    Context cr(cairo_create(surface.get()));
    cairo_t* c = cr.get();
    cairo_set_source_rgb(c, 1, 1, 1);
    cairo_paint(c);

    // Bin k of the unscaled transform of a rectangular segment of L samples (zero-padded to N):
    // white noise of mean square s gives |X|^2 = L s in every bin, and the N / 2 bins of one side
    // add up to the mean square when each is weighted 2 / (N L).
    const double scale = 2.0 / (static_cast<double>(h.fftSize) * h.segmentLength);
    // Bin 0 is never computed or drawn, since frequency 0 has no place on a logarithmic axis; its
    // entry stays unused.
    std::vector<double> db(a.profile.size());
    double lo = 1e300, hi = -1e300;
    for (std::size_t k = 1; k < a.profile.size(); ++k) {
        // Squares the magnitude and applies the weight. For N = 4096 and L = 2048, white noise of
        // mean square 1e-6 (-60 dB) has a squared magnitude of 0.002048, which comes out near
        // -93.1 dB: the -60 dB shared among 2048 bins.
        const double p = static_cast<double>(a.profile[k]) * a.profile[k] * scale;
        db[k] = p > 0.0 ? 10.0 * std::log10(p) : -300.0;
        // Empty bins get -300 and are kept out of the range, or a single zero would stretch the
        // axis until the curve was flat. dy later clamps them to the lower edge.
        if (db[k] > -290.0) {
            lo = std::min(lo, db[k]);
            hi = std::max(hi, db[k]);
        }
    }
    // lo is still above hi when no bin had a usable level. The axis then runs from -110 to -90.
    if (lo > hi) lo = hi = -100.0;
    // The axis ends on multiples of 10 with at least 1 dB to spare and spans at least 20 dB:
    // levels from -93.4 to -71.2 give -100 to -70.
    const double yMax = std::ceil((hi + 1.0) / 10.0) * 10.0;
    const double yMin = std::min(std::floor((lo - 1.0) / 10.0) * 10.0, yMax - 20.0);
    // The axis starts at the first bin above zero, but not below 10 Hz: 48000 / 4096 gives 11.7
    // Hz, 8000 / 4096 would give 1.95 and is raised to 10.
    const double fMin = std::max(h.sampleRate / h.fftSize, 10.0);
    const double fMax = h.sampleRate / 2.0;
    auto fx = [&](double f) { return left + std::log(f / fMin) / std::log(fMax / fMin) * plotW; };
    auto dy = [&](double v) { return top + (yMax - std::clamp(v, yMin, yMax)) / (yMax - yMin) * plotH; };

    cairo_set_line_width(c, 1.0);
    colour(c, 0xdddddd);
    // Starts at the power of ten at or below fMin, so the first few multiples may lie left of the
    // plot and are skipped. All the grid lines form one path and are stroked together after the
    // level lines, before any text is drawn.
    for (double decade = std::pow(10.0, std::floor(std::log10(fMin))); decade < fMax; decade *= 10.0) {
        for (int m = 1; m <= 9; ++m) {
            const double f = decade * m;
            if (f < fMin || f > fMax) continue;
            cairo_move_to(c, std::round(fx(f)) + 0.5, top);
            cairo_line_to(c, std::round(fx(f)) + 0.5, top + plotH);
        }
    }
    const double dbStep = tickStep(yMax - yMin, 5.0);
    for (double v = yMin; v <= yMax + 1e-9; v += dbStep) {
        cairo_move_to(c, left, std::round(dy(v)) + 0.5);
        cairo_line_to(c, left + plotW, std::round(dy(v)) + 0.5);
    }
    cairo_stroke(c);
    colour(c, 0x202020);
    for (double decade = std::pow(10.0, std::floor(std::log10(fMin))); decade < fMax * 10; decade *= 10.0) {
        for (const int m : {1, 2, 5}) {
            const double f = decade * m;
            // The 0.1 % of slack keeps a label that falls on an end of the axis from being lost to
            // rounding.
            if (f < fMin * 0.999 || f > fMax * 1.001) continue;
            char label[16];
            if (f >= 1000.0) std::snprintf(label, sizeof label, "%gk", f / 1000.0);
            else std::snprintf(label, sizeof label, "%g", f);
            text(c, fx(f), top + plotH + 15, label, 10, 0.5);
        }
    }
    text(c, left + plotW, top + plotH + 30, "Hz", 10, 1.0);
    for (double v = yMin; v <= yMax + 1e-9; v += dbStep) {
        char label[16];
        std::snprintf(label, sizeof label, "%.0f", v);
        text(c, left - 6, dy(v), label, 10, 1.0, 0.5);
    }
    text(c, left, top - 9, name + ": noise profile at the end of the run (dB FS per bin)", 12);
    cairo_rectangle(c, left + 0.5, top + 0.5, plotW, plotH);
    cairo_stroke(c);

    colour(c, 0x1f5fa8);
    cairo_set_line_width(c, 1.4);
    bool started = false;
    // The clip keeps the 1.4 wide curve inside the frame, and the stroke must come before the
    // restore for it to apply. Where bins lie closer than 10 Hz the first ones are below fMin and
    // are skipped, so `started`, not the index, tells which point opens the line.
    cairo_save(c);
    cairo_rectangle(c, left, top, plotW, plotH);
    cairo_clip(c);
    for (std::size_t k = 1; k < db.size(); ++k) {
        const double f = k * h.sampleRate / h.fftSize;
        if (f < fMin) continue;
        if (!started) cairo_move_to(c, fx(f), dy(db[k]));
        else cairo_line_to(c, fx(f), dy(db[k]));
        started = true;
    }
    cairo_stroke(c);
    cairo_restore(c);
    return imageElement(surface.get(), name + ": noise profile");
}

// The words serve twice, as text for the reader and as the class of the section, which the style
// sheet in pageHead colours by. Changing one means changing the selectors there.
const char* statusWord(JobStatus status) {
    switch (status) {
    case JobStatus::cleaned: return "cleaned";
    case JobStatus::unchanged: return "unchanged";
    case JobStatus::failed: return "failed";
    }
    return "failed";
}

std::string figuresTable(const JobResult& r) {
    std::string t = "<table><tr><th>channel</th><th>taken as noise</th><th>noise before</th><th>noise after</th>"
                    "<th>difference</th><th>other passages</th><th>frames waited</th>";
    // The clip column depends on the same flag here and in each row, so that the cells stay under
    // their headings. A channel without figures fills the six columns between the name and this
    // one with a single cell.
    if (r.clipCounted) t += "<th>clipped samples</th>";
    t += "</tr>";
    for (const ChannelOutcome& c : r.channels) {
        t += "<tr><td>" + escapeHtml(c.name) + "</td>";
        if (c.figures) {
            const ChannelFigures& f = *c.figures;
            t += "<td>" + number(100.0 * f.noiseShare, "%.1f %%") + "</td><td>" + number(f.noiseBeforeDb, "%.1f dB FS") +
                 "</td><td>" + number(f.noiseAfterDb, "%.1f dB FS") + "</td><td>" + number(f.noiseChangeDb, "%+.1f dB") +
                 "</td><td>" + number(f.otherChangeDb, "%+.2f dB") + "</td><td>" + std::to_string(f.waitedFrames) + " of " +
                 std::to_string(f.frameCount) + "</td>";
        } else {
            t += "<td colspan=\"6\">" + std::string(c.changed ? "changed" : "unchanged") + " (no analysis from the plug-in)</td>";
        }
        if (r.clipCounted) t += "<td>" + std::to_string(c.clippedSamples) + "</td>";
        t += "</tr>";
    }
    return t + "</table>";
}

// One channel's pictures: the spectrograms with the strip, and the noise profile.
std::string channelFigure(const ChannelOutcome& c, const SpectrogramGatherer& pictures, int ch) {
    const ChannelAnalysis* a = c.analysis ? &*c.analysis : nullptr;
    std::string s = "<figure>" + channelPicture(pictures.input(ch), pictures.output(ch), a, c.name);
    // An analysis without a profile has two possible reasons, and silentPauses tells them apart.
    // Without an analysis nothing is added, because the picture itself already says so.
    if (a != nullptr && !a->profile.empty()) {
        s += profilePicture(*a, c.name);
    } else if (a != nullptr && c.silentPauses) {
        s += "<figcaption>" + escapeHtml(c.name) + ": its pauses are digital silence, nothing to clean.</figcaption>";
    } else if (a != nullptr) {
        s += "<figcaption>" + escapeHtml(c.name) + ": the channel never had a noise profile.</figcaption>";
    }
    return s + "</figure>";
}

}  // namespace

// Two decimals at most, with trailing zeros dropped: 12.50 becomes "12.5" and 6.00 becomes "6".
// The search for a point protects a text without one, such as "inf". A small negative value rounds
// to "-0.00" and is shown as "0".
std::string thresholdText(float threshold) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(threshold));
    std::string shown = text;
    if (shown.find('.') != std::string::npos) {
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.') shown.pop_back();
    }
    return shown == "-0" ? "0" : shown;
}

std::string reportSection(const JobPlan& plan, const JobResult& r, const SpectrogramGatherer* pictures) {
    std::string s = "<section class=\"" + std::string(statusWord(r.status)) + "\"><h2>" + escapeHtml(plan.input) + "</h2>";
    // Holds markup (the arrow entity), so the output path is escaped here and the whole is
    // inserted as it stands.
    std::string where = plan.dryRun ? "dry run, nothing written" : plan.inPlace ? "in place" : "&rarr; " + escapeHtml(plan.output);
    s += "<p class=\"status\"><b>" + std::string(statusWord(r.status)) + "</b> (" + where + ")";
    if (!r.reason.empty()) s += ": " + escapeHtml(r.reason);
    s += "</p>";
    // A file that failed has its heading, state and reason, but no facts, table or pictures.
    if (!r.ok) return s + "</section>";
    char facts[256];
    std::snprintf(facts, sizeof facts, "%.2f s, %d Hz, %d channel%s, %s, threshold %s dB%s",
                  r.sampleRate > 0 ? static_cast<double>(r.frames) / r.sampleRate : 0.0, r.sampleRate, r.channelCount,
                  r.channelCount == 1 ? "" : "s", r.format.c_str(), thresholdText(r.threshold).c_str(),
                  r.thresholdChosen ? " (chosen for the file)" : "");
    // Escaped only after the formatting: snprintf may cut a long text in the middle of a
    // character, and escapeHtml then turns the remainder into U+FFFD.
    s += "<p>" + escapeHtml(facts) + "</p>";
    if (r.frames > 0) s += figuresTable(r);
    for (const std::string& w : r.warnings) s += "<p class=\"warning\">" + escapeHtml(w) + "</p>";
    if (pictures != nullptr) {
        // Encoding a spectrogram picture as PNG takes about as long as gathering all its spectra:
        // the channels are drawn side by side, on up to one thread per core the program may run on.
        std::vector<std::string> figures(r.channels.size());
        // One slot per channel, written only by the thread that drew the channel, so no lock is
        // needed. Exceptions are stored because one that left a thread's function would end the
        // program.
        std::vector<std::exception_ptr> failures(r.channels.size());
        std::atomic<std::size_t> next{0};
        auto draw = [&] {
            // The atomic counter gives each channel to exactly one thread, and a thread that
            // finishes early simply takes the next. `pictures` is read by several threads at once
            // here, so nothing may be added to it meanwhile.
            for (std::size_t ch = next++; ch < r.channels.size(); ch = next++) {
                try {
                    figures[ch] = channelFigure(r.channels[ch], *pictures, static_cast<int>(ch));
                } catch (...) {
                    failures[ch] = std::current_exception();
                }
            }
        };
        const std::size_t threads = std::min<std::size_t>(r.channels.size(), hushmark::availableCores());
        {
            // The calling thread draws too, so six channels on four cores start three more. The
            // jthreads join at the end of this block, which must come before the results are read;
            // with no channels nothing is started.
            std::vector<std::jthread> pool;
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(draw);
            draw();
        }
        for (std::size_t ch = 0; ch < figures.size(); ++ch) {
            // The first failure in channel order is thrown on, whichever happened first, and the
            // section is given up.
            if (failures[ch]) std::rethrow_exception(failures[ch]);
            s += figures[ch];
        }
    }
    return s + "</section>";
}

namespace {

// The page up to the first file's part. The body is a column whose order puts the title, the
// tally and the key first, although the tally is written last (once every file is known).
std::string pageHead() {
    // The policy in the head lets the page load nothing from outside: images only from data URIs,
    // style and script only inline. A picture linked as a file would not be shown.
    std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>Hushmark report</title>
<style>
body { font-family: "DejaVu Sans", sans-serif; margin: 1.5em; color: #202020; max-width: 1100px;
       display: flex; flex-direction: column; }
h1 { order: -3; }
.tally { order: -2; }
.key { order: -1; }
section { border-top: 1px solid #ccc; padding-top: 0.5em; margin-top: 1.5em; }
h2 { font-size: 1.1em; word-break: break-all; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: right; }
th:first-child, td:first-child { text-align: left; }
section.unchanged .status b { color: #b06000; }
section.failed .status b { color: #b00000; }
section.cleaned .status b { color: #207040; }
.warning { color: #b06000; }
figure { margin: 1em 0; }
img { display: block; margin-bottom: 0.5em; }
.key span { display: inline-block; width: 1em; height: 0.8em; margin: 0 0.3em 0 1em; vertical-align: middle; }
</style>
</head>
<body>
<h1>Hushmark report</h1>
)";
    page += "<p class=\"key\">Strip under each spectrogram:<span style=\"background:#2a9d5c\"></span>segments taken as "
            "noise only<span style=\"background:#e69a28\"></span>frames that waited for a profile"
            "<span style=\"background:#c0392b\"></span>frames left as they were: no profile came in time for them. "
            "White marks on the spectrograms' edges: frame joins. Levels: dB relative to a full-scale sine.</p>\n";
    return page;
}

// The tally must be a direct child of the body for its `order` to lift it to the top. The script
// stands after the pictures so that document.images already holds all of them; one that cannot be
// decoded is noted with width 0.
std::string pageTail(const std::string& tally) {
    std::string page = "<p class=\"tally\">" + escapeHtml(tally) + "</p>\n";
    // Notes each picture's decoded width on it, for whoever checks that every picture loads.
    page += R"(<script>
for (const image of document.images) {
  const note = () => image.setAttribute("data-decoded-width", String(image.naturalWidth));
  if (image.complete) note(); else { image.addEventListener("load", note); image.addEventListener("error", note); }
}
</script>
</body>
</html>
)";
    return page;
}

// write may take only part of the text or be interrupted by a signal, so it is repeated from where
// it stopped. A return of 0 counts as a failure, which keeps the loop from spinning. `target`
// serves the message only.
void writeAll(int fd, const std::string& text, const std::string& target) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw FileError("'" + target + "': cannot write the report: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// Gives the same bytes as ReportWriter does for the same sections and tally; keep the two in step.
std::string reportPage(const std::vector<std::string>& sections, const std::string& tally) {
    std::string page = pageHead();
    for (const std::string& s : sections) page += s + "\n";
    return page + pageTail(tally);
}

// The head is written at once, so a target that cannot be written to throws here and not after the
// first file is done.
ReportWriter::ReportWriter(const std::string& target, mode_t mode, std::size_t files)
    : file_(std::make_unique<PendingFile>(target, mode)), waiting_(files) {
    writeAll(file_->fd(), pageHead(), file_->target());
}

// Defined here, where PendingFile is a complete type, as its deletion through unique_ptr needs.
ReportWriter::~ReportWriter() = default;

// Sections that come early wait: for the order 2, 0, 1 the first call writes nothing, the second
// writes 0, the third writes 1 and 2, and each is freed once written. A write error is kept for
// finish instead of thrown, and later sections are then dropped, as is an index out of range. No
// lock is taken, so calls must not overlap.
void ReportWriter::add(std::size_t index, std::string section) {
    if (index >= waiting_.size() || failed_) return;
    waiting_[index] = std::move(section);
    try {
        // The parts in the order of the files, each as soon as those before it are written.
        for (; next_ < waiting_.size() && waiting_[next_]; ++next_) {
            writeAll(file_->fd(), *waiting_[next_] + "\n", file_->target());
            waiting_[next_].reset();
        }
    } catch (...) {
        failed_ = std::current_exception();
    }
}

// Throws the error kept by add before writing anything more, so a broken report is not committed.
// The commit must stay last, after the tail. To be called once.
void ReportWriter::finish(const std::string& tally, bool force) {
    if (failed_) std::rethrow_exception(failed_);
    // Parts after a file that never ran (an interrupted run) follow in order.
    for (; next_ < waiting_.size(); ++next_) {
        if (waiting_[next_]) writeAll(file_->fd(), *waiting_[next_] + "\n", file_->target());
        waiting_[next_].reset();
    }
    writeAll(file_->fd(), pageTail(tally), file_->target());
    file_->commit(force);
}

// Tells in advance what would keep the report from being written, as a FileError. `force` lifts
// only the check for an existing file; an audio file of the run, a folder as target and a missing
// parent folder are refused regardless.
void checkReportTarget(const std::string& target, bool force, const std::vector<std::string>& audioFiles) {
    std::error_code error;
    const auto canonical = std::filesystem::weakly_canonical(target, error);
    for (const std::string& file : audioFiles) {
        std::error_code ignored;
        // Compares resolved paths, so "./a.wav" or a symbolic link to the file is recognised as
        // well. The weak form also accepts a target that does not exist yet. If the target cannot
        // be resolved, this comparison is passed over.
        if (!error && std::filesystem::weakly_canonical(file, ignored) == canonical) {
            throw FileError("'" + target + "': the report would replace an audio file of this run");
        }
    }
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) throw FileError("'" + target + "': is a folder");
        if (!force) throw FileError("'" + target + "': already exists (use --force to replace it)");
    }
    const std::string folder = folderOf(target);
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw FileError("'" + target + "': the folder '" + folder + "' does not exist");
    }
}

void writeReport(const std::string& target, const std::string& page, bool force, mode_t mode) {
    PendingFile file(target, mode);
    writeAll(file.fd(), page, target);
    file.commit(force);
}

// To be called when no Cairo object is left and no thread is drawing. Cairo goes first, because
// the fonts it caches hold on to Fontconfig's data, which FcFini then frees.
void releaseDrawingCaches() {
    cairo_debug_reset_static_data();
    FcFini();
}

// The order of the tests decides: a failure counts as such whatever its status, and an empty file
// is not also counted as silent. `partly` counts some of the cleaned files a second time, so it
// must not be added to a total.
void RunTally::count(const JobResult& result) {
    if (!result.ok) ++failed;
    else if (result.status == JobStatus::cleaned) {
        ++cleaned;
        if (!result.unchangedChannels.empty()) ++partly;
    }
    else if (result.frames == 0) ++empty;
    else if (result.nothingToClean) ++silent;
    else ++unchanged;
}

std::string tallyLine(const RunTally& t) {
    std::string line = std::to_string(t.files()) + (t.files() == 1 ? " file: " : " files: ") + std::to_string(t.cleaned) + " cleaned, ";
    // Goes in before the ", " that ends the line so far: "3 files: 2 cleaned, " becomes "3 files:
    // 2 cleaned (1 in part: a channel without noise found), ". Cleaned, unchanged and failed are
    // shown even at zero, the other counts only above it.
    if (t.partly > 0) line.insert(line.size() - 2, " (" + std::to_string(t.partly) + " in part: a channel without noise found)");
    line += std::to_string(t.unchanged) + " unchanged (no noise found), ";
    if (t.empty > 0) line += std::to_string(t.empty) + " without audio, ";
    if (t.silent > 0) line += std::to_string(t.silent) + " silent (nothing to clean), ";
    line += std::to_string(t.failed) + " failed";
    if (t.notRun > 0) line += ", " + std::to_string(t.notRun) + " not run";
    return line;
}

}  // namespace hushmark::cli
