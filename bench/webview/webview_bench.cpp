// Run with QT_QPA_PLATFORM=offscreen (the default here).
#include "tests/ui/jsapi/PageFixture.h"
#include "tests/ui/jsapi/RecordingApp.h"
#include "core/services/Logger.h"
#include "ui/jsapi/JsLiteral.h"

#include <QApplication>
#include <QWebFrame>

#include <benchmark/benchmark.h>

namespace {

// Both point at locals of main, which sets them before the benchmarks run and keeps ownership.
PageDir* gDir;
RecordingApp* gApp;

const char kPage[] =
    "<html><head><script>var last; function onRingIn(n, m) { last = n + m; }</script></head>"
    "<body><p>bench</p></body></html>";

// New window and frame, page loaded, softphone bound.
void BM_WindowCreateToLoadFinished(benchmark::State& state) {
    for (auto _ : state) {
        // Built inside the loop, so each pass pays for a new frame. Its destruction at the end of
        // the pass is timed too, because timing has resumed by then; only stop() is left out.
        TestFrame frame(0x8fffffff, gDir->Root() + "/htmlUI/b", "bench");
        if (!LoadAndWait(frame.view, gDir->PageUrl("b/index.html")) ||
            Eval(frame.view, "typeof softphone") != "object")
            state.SkipWithError("page did not load with softphone");
        state.PauseTiming();
        frame.view->stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WindowCreateToLoadFinished)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Holds a frame with the bench page loaded. The benchmarks construct it ahead of their timed
// loops, so window creation and page load don't enter the per-call figures.
struct Loaded {
    Loaded() : frame(0x8fffffff, gDir->Root() + "/htmlUI/b", "bench") {
        LoadAndWait(frame.view, gDir->PageUrl("b/index.html"));
    }
    TestFrame frame;
};

// One page-to-core call: a loop of 1000 inside the page, per call reported.
void PageLoop(benchmark::State& state, const char* call) {
    Loaded l;
    // With "softphone.isVoipOnline()" the script becomes "for (var i = 0; i < 1000; i++)
    // softphone.isVoipOnline(); 1". The closing 1 makes the script's result a plain number,
    // whatever the call returns.
    const QString loop = QString("for (var i = 0; i < 1000; i++) %1; 1").arg(call);
    QWebFrame* f = l.frame.view->page()->mainFrame();
    for (auto _ : state) {
        f->evaluateJavaScript(loop);
        // Emptied after each batch so that recorded calls don't pile up over the run; the clearing
        // is inside the timed part.
        gApp->calls.clear();
    }
    // The reported time is for a batch of 1000 calls, while the item rate counts single calls: 50
    // iterations give 50000 items.
    state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_PageToCore_isVoipOnline(benchmark::State& s) { PageLoop(s, "softphone.isVoipOnline()"); }
void BM_PageToCore_dial(benchmark::State& s) { PageLoop(s, "softphone.dial('0123', 'Bob')"); }
void BM_PageToCore_registryReadInt(benchmark::State& s) {
    PageLoop(s, "softphone.registryReadInt('ui', 'width', 5)");
}
BENCHMARK(BM_PageToCore_isVoipOnline);
BENCHMARK(BM_PageToCore_dial);
BENCHMARK(BM_PageToCore_registryReadInt);

// One core-to-page call with two outside texts: by name, and as script text.
void BM_CoreToPage_ByName(benchmark::State& state) {
    Loaded l;
    // The second text has an apostrophe, a backslash and a closing script tag, which matter when a
    // value is turned into script source. The script-text benchmark uses the same arguments, so
    // the two results can be compared.
    const QVariantList args{QString("0123456789"), QString("O'Brien \\ </script>")};
    for (auto _ : state) benchmark::DoNotOptimize(l.frame.view->CallJsFunction(nullptr, "onRingIn", args));
}
void BM_CoreToPage_ScriptText(benchmark::State& state) {
    Loaded l;
    const QVariantList args{QString("0123456789"), QString("O'Brien \\ </script>")};
    for (auto _ : state)
        benchmark::DoNotOptimize(l.frame.view->ExecuteJsInMainFrame(JsCallText("onRingIn", args)));
}
BENCHMARK(BM_CoreToPage_ByName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CoreToPage_ScriptText)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Both variables must be in place before QApplication is constructed; values from the caller's
    // environment win.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", "/tmp");
    QApplication app(argc, argv);
    PageDir dir;
    dir.Write("b/window.conf", "");
    dir.Write("b/index.html", kPage);
    RecordingApp rec(dir.Root());
    SetJsApiApplication(&rec);
    gDir = &dir;
    gApp = &rec;
    Logger::Instance().SetLevels(0, 10, 0);  // logging is not what is measured
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // rec is destroyed when main returns, so the global pointer to it is cleared first.
    SetJsApiApplication(nullptr);
    return 0;
}
