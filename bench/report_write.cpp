// The Markdown tables: commands against their bare exchanges, open and
// close against the bare platform calls, and the latency model.
#include <cstdio>

#include "bench_figures.h"

namespace {

// The text is cut at 63 characters, and `format` must hold exactly one conversion that takes a
// double.
std::string Format(const char *format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string Ns(double ns) { return Format("%.0f", ns); }
std::string Us(double ns) { return Format("%.1f", ns / 1000.0); }
// Divides by the bare time, so a case must pass Timed first. With 1500 ns for the library and 1200
// ns bare, this gives 1.25 and Own gives 300.
std::string Ratio(const CaseFigures &f) { return Format("%.2f", f.library.ns / f.bare.ns); }
// May come out negative when the two measurements lie closer together than their noise.
double Own(const CaseFigures &f) { return f.library.ns - f.bare.ns; }
// The gate for every row and lookup in the report: both sides need a timing, and a bare time above
// zero keeps Ratio from dividing by zero.
bool Timed(const CaseFigures &f) { return f.library.timed && f.bare.timed && f.bare.ns > 0; }

// A whole average prints without decimals, a fractional one with two: 2.0 gives "2", while one
// block in 16 calls, 0.0625, gives "0.06". The cast needs a value that is not negative and fits 64
// bits.
std::string Blocks(double blocks) {
    return blocks == static_cast<double>(static_cast<uint64_t>(blocks)) ? Ns(blocks)
                                                                         : Format("%.2f", blocks);
}

double Blocks_All(const SideFigures &side) {
    double all = 0;
    for (double blocks : side.blocks) {
        all += blocks;
    }
    return all;
}

// One row for each timed case of a kind: the name, then what `cells` writes.
template <typename Cells>
void Rows_Write(std::ostream &out, const std::vector<BenchCase> &cases,
                const std::vector<CaseFigures> &figures, CaseKind kind, Cells cells) {
    // The two vectors run in parallel: figures[i] belongs to cases[i], so `figures` must be at
    // least as long as `cases`. An untimed case leaves no row at all.
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].kind == kind && Timed(figures[i])) {
            // The row's outer bars are written here, so `cells` writes only the bars between its
            // own columns, in the order of the table's heading.
            out << "| " << cases[i].name << " | ";
            cells(cases[i], figures[i]);
            out << " |\n";
        }
    }
}

void Commands_Write(std::ostream &out, const std::vector<BenchCase> &cases,
                    const std::vector<CaseFigures> &figures) {
    out << "| Function | Library ns | Bare ns | Ratio | Own ns | ns/entry (library / own) "
           "| Heap blocks per call (library / bare) | Platform calls (made / designed) |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|\n";
    Rows_Write(out, cases, figures, CaseKind::Command,
               [&](const BenchCase &c, const CaseFigures &f) {
                   // A command without entries gets an empty cell, which also avoids a division by
                   // zero. The conditional spans the whole joined text: 5120 ns in the library,
                   // 1024 of them its own, over 512 entries gives "10.00 / 2.00".
                   const std::string perEntry =
                       c.entries == 0 ? "" : Format("%.2f", f.library.ns / c.entries) + " / " +
                                                 Format("%.2f", Own(f) / c.entries);
                   out << Ns(f.library.ns) << " | " << Ns(f.bare.ns) << " | " << Ratio(f)
                       << " | " << Ns(Own(f)) << " | " << perEntry << " | "
                       << Blocks(Blocks_All(f.library)) << " / " << Blocks(Blocks_All(f.bare))
                       << " | " << f.library.platformCalls << " / " << c.designedCalls;
               });
}

void Open_Close_Write(std::ostream &out, const std::vector<BenchCase> &cases,
                      const std::vector<CaseFigures> &figures) {
    out << "| Call | Library µs | Bare µs | Ratio | Own ns "
           "| Platform calls (made / designed + time-out policy) "
           "| Heap blocks per call: library code / simulated platform (LocalAlloc) / other |\n"
           "|---|---:|---:|---:|---:|---:|---:|\n";
    Rows_Write(out, cases, figures, CaseKind::OpenClose,
               [&](const BenchCase &c, const CaseFigures &f) {
                   const SideFigures &lib = f.library;
                   // Times here are in microseconds except the own time, which stays in
                   // nanoseconds. The number in brackets comes from the platform's call log, not
                   // from the heap counters beside it, so the two are independent counts.
                   out << Us(lib.ns) << " | " << Us(f.bare.ns) << " | " << Ratio(f) << " | "
                       << Ns(Own(f)) << " | " << lib.platformCalls << " / " << c.designedCalls
                       << " + " << c.policyCalls << " | "
                       << Blocks(lib.blocks[AllocOwner_Library]) << " / "
                       << Blocks(lib.blocks[AllocOwner_Simulated]) << " (" << lib.localAllocs
                       << ") / " << Blocks(lib.blocks[AllocOwner_Other]);
               });
    out << "\nThe time-out policy is the two WinUsb_SetPipePolicy calls made for each WinUSB "
           "handle. An open's own time is smaller than its run-to-run spread; the instruction "
           "counts below are its steady figure.\n";
}

// Returns the first timed case with this kind and entry count, or null. The pointer leads into the
// caller's `figures`, so it holds only while that vector is left unchanged.
const CaseFigures *Figures_Find(const std::vector<BenchCase> &cases,
                                const std::vector<CaseFigures> &figures, CaseKind kind,
                                uint32_t entries) {
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].kind == kind && cases[i].entries == entries && Timed(figures[i])) {
            return &figures[i];
        }
    }
    return nullptr;
}

void Latency_Write(std::ostream &out, const std::vector<BenchCase> &cases,
                   const std::vector<CaseFigures> &figures) {
    // With several latency cases in the list, the last one gives the section its name, delay and
    // entry count.
    const BenchCase *latency = nullptr;
    for (const BenchCase &c : cases) {
        if (c.kind == CaseKind::Latency) {
            latency = &c;
        }
    }
    // Two measurements of the same size are paired by entry count: one with the delay, one of a
    // command whose units answer at once. The second supplies the library's own time, which the
    // jitter of the sleeps would swamp in the first.
    const CaseFigures *delayed =
        latency ? Figures_Find(cases, figures, CaseKind::Latency, latency->entries) : nullptr;
    const CaseFigures *atOnce =
        latency ? Figures_Find(cases, figures, CaseKind::Command, latency->entries) : nullptr;
    // Without a latency case, or with either measurement untimed, the section is left out silently
    // and the report ends after the open and close table.
    if (delayed == nullptr || atOnce == nullptr) {
        return;
    }
    const uint32_t transfers = latency->designedCalls; // two per exchange, no other call
    // Microseconds become nanoseconds: 2 transfers of 1000 µs make 2,000,000 ns, which Us prints
    // as 2000.0. Starting with a double keeps the product out of 32-bit integer arithmetic.
    const double wireNs = 1000.0 * transfers * latency->delayUs;
    out << "\n" << latency->name << " with " << latency->delayUs
        << " µs per transfer (real-time clock, " << transfers << " transfers):\n\n"
        << "| Library wall µs | Bare wall µs | Wire time µs | Library's own ns (units at once) "
           "| Library's share of the wall time | Library − bare under delay, µs |\n"
        << "|---:|---:|---:|---:|---:|---:|\n"
        << "| " << Us(delayed->library.ns) << " | " << Us(delayed->bare.ns) << " | "
        << Us(wireNs) << " | " << Ns(Own(*atOnce)) << " | "
        << Format("%.3f %%", 100.0 * Own(*atOnce) / delayed->library.ns) << " | "
        << Format("%.1f", Own(*delayed) / 1000.0) << " |\n"
        << "\nThe share is the library's own time, measured with units answering at once, over "
           "the wall time; the difference under delay lies within the jitter of the sleeps.\n";
}

} // namespace

// Each introduction ends in an empty line, which Markdown needs to recognise the table that
// follows.
void Report_Write(std::ostream &out, const std::vector<BenchCase> &cases,
                  const std::vector<CaseFigures> &figures) {
    out << "Command functions against the bare exchange (the same WinUsb_WritePipe and "
           "WinUsb_ReadPipe calls, no library), units answering at once, call log off:\n\n";
    Commands_Write(out, cases, figures);
    out << "\nOpen (ID 0 at the last enumeration position, so every unit is asked) and "
           "close, against the same platform calls made bare:\n\n";
    Open_Close_Write(out, cases, figures);
    Latency_Write(out, cases, figures);
}

// Appends one line to `broken` for each breach and returns whether the string is empty, so the
// caller must pass in an empty string: text already there makes the check fail.
bool Heap_Rule_Check(const std::vector<BenchCase> &cases, const std::vector<CaseFigures> &figures,
                     std::string *broken) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const CaseFigures &f = figures[i];
        // Depends on the counting pass, not on timing: an untimed case is still checked, and an
        // uncounted one is passed over without a complaint.
        if (!f.library.counted) {
            continue;
        }
        if (f.library.blocks[AllocOwner_Library] != 0) {
            *broken += cases[i].name + ": the library's own code takes heap blocks\n";
        }
        // Commands are held to a stricter rule than open and close: no blocks from any owner, on
        // either side. A command whose library code allocates therefore adds two lines.
        if (cases[i].kind == CaseKind::Command &&
            (Blocks_All(f.library) != 0 || Blocks_All(f.bare) != 0)) {
            *broken += cases[i].name + ": a command call takes heap blocks\n";
        }
    }
    return broken->empty();
}
