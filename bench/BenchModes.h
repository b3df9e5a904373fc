// The bench modes, one per measurement; each prints its figure lines.
#pragma once

namespace flashmon::bench {

class Options;

int RunUnthrottled(const Options& Opts);  // --image FILE --rounds N
int RunPaced(const Options& Opts);        // --image FILE --boardsim PROGRAM [--variant plain|find|expose --flooder PROGRAM]
int RunBareWrites(const Options& Opts);   // --image FILE --rounds N
int RunConsole(const Options& Opts);      // --lines N --rounds N --label NAME
int RunLatency(const Options& Opts);      // --rounds N
int RunMemory(const Options& Opts);       // --kind lines|nocr --count N --warmup N
int RunNetwork(const Options& Opts);      // --image FILE --rounds N (needs ser2net)
int RunStartup(const Options& Opts);      // --program FLASHMON --bare BARE_WINDOW --rounds N --label NAME

}  // namespace flashmon::bench
