// A simulated camera stack for the host demo: an entry function that fills the color sensor
// table, and a sensor whose reading drifts slowly, as a scene's light does.
#pragma once

namespace demo {

// Address of the simulated ColorSensorEntryFunc, as the host hands it to the library.
void* SimulatedColorSensorEntry();

// Makes every n-th fetch fail (0: never). Set before the link starts.
void SetFailEvery(int n);

// Fetches that failed so far.
int FailedFetches();

// Whether the latest fetch failed. Called from the data callback, it tells whether the sample
// being delivered is the all-zero sample the library delivers for a failed fetch: the library
// fetches and delivers on its polling thread, one poll at a time.
bool LastFetchFailed();

}  // namespace demo
