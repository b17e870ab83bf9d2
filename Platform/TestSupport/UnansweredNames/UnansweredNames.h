#pragma once
// The name server that never answers (UnansweredNames.cpp), linked into a test program: lookups
// of names under "unanswered.test" are never answered (through the system's lookup, they wait
// until released).
extern "C" {
// "127.0.0.1:port" of the name server that never answers: the resolver's name servers in tests.
const char* UnansweredNameServer();
int UnansweredLookups();
void ReleaseUnansweredLookups();
void HoldUnansweredLookups();
}
