// Runs the answer-render script (bundled by render_bench.sh) in the same
// JavaScript engine as the web process, with whatever JSC_* options the
// environment gives, and prints its figures for each answer length asked.
#include <jsc/jsc.h>

#include <cstdio>
#include <string>

namespace {

bool failed(JSCContext* context) {
  JSCException* exception = jsc_context_get_exception(context);
  if (!exception) return false;
  char* report = jsc_exception_report(exception);
  std::fprintf(stderr, "%s\n", report);
  g_free(report);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BUNDLE LENGTH...\n", argv[0]);
    return 2;
  }
  char* source = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(argv[1], &source, &length, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  JSCContext* context = jsc_context_new();
  g_object_unref(jsc_context_evaluate(context, source, static_cast<gssize>(length)));
  g_free(source);
  if (failed(context)) return 1;
  for (int i = 2; i < argc; ++i) {
    const std::string call = std::string("renderBench(") + std::to_string(std::stoi(argv[i])) + ")";
    JSCValue* result = jsc_context_evaluate(context, call.c_str(), -1);
    if (failed(context)) return 1;
    char* text = jsc_value_to_string(result);
    std::printf("%s\n", text);
    g_free(text);
    g_object_unref(result);
  }
  g_object_unref(context);
  return 0;
}
