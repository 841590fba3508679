#pragma once
// The route trace's program: tests point it elsewhere (null: the installed
// mtr), and can ask whether a trace still runs.
void controller_mtr_set_program(const char *path);
bool controller_mtr_running();
