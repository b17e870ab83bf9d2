#pragma once
// Lookups never answered (UnansweredNames.cpp), linked into a test program: lookups of names
// under "unanswered.test" through the system's resolver wait until released.
extern "C" {
int UnansweredLookups();
void ReleaseUnansweredLookups();
void HoldUnansweredLookups();
}
