#pragma once
// What a video layer may draw with. By default GL only where the machine
// has it in hardware: composing a window with a GL surface on a CPU
// rasteriser stalls its main thread, so such a machine paints. `evenOnCpu`
// takes any GL that works; `never` paints, as on a machine without GL, and
// loads no GL driver.

enum class VideoGl { hardware, evenOnCpu, never };
