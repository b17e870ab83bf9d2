#pragma once
// The name server that never answers (UnansweredNames.cpp), linked into a test program: lookups
// of names under "unanswered.test" wait until released.
extern "C" {
int UnansweredLookups();
void ReleaseUnansweredLookups();
void HoldUnansweredLookups();
}
