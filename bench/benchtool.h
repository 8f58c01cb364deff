#pragma once

// Subcommands of ktarvex-bench; each gets the arguments after its name.
namespace bench {

int runAlternate(int argc, char** argv);
int runBuildIndex(int argc, char** argv);
int runServerSide(int argc, char** argv);
int runEngine(int argc, char** argv);
int runLiveChange(int argc, char** argv);
int runLoadBuild(int argc, char** argv);

}  // namespace bench
