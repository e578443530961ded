// The undoing of a run that failed or was interrupted. An interrupt asks
// kivdb to stop its work, not to leave it half undone: once a run starts to
// undo (drop the half-made server database, remove the files it made, put
// back what it moved aside), no console event stops it, whenever the event
// arrives, and a second Ctrl-C neither.
#pragma once

// The console handler of kivdb: while the run does its work, as
// Interrupt_dflt_handler (the banner, then the interrupted flag); once it
// undoes, a line that says the event is ignored, the event handled.
bool kivdb_console_handler(int event);

// From now on the run only undoes: Ctrl-C is ignored (also by the programs
// it starts) and the interrupted flag is cleared and stays clear, so the
// steps of the undo, which stop on the flag when they do work of their own,
// run to their end. An event taken in before the call either had its flag
// set before it, and cleared by it, or finds the run undoing.
void kivdb_begin_undo();
