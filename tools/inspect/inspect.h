// Subcommands of the inspection tool, one file each.
#pragma once

int InspectFeatures(int argc, char** argv);  // inspect features IMAGE -o OUT.png
int InspectMatches(int argc, char** argv);   // inspect matches A.png B.png -o OUT.png
int InspectMasks(int argc, char** argv);     // inspect masks IMAGE IMAGE... -o DIR
int InspectPlacement(int argc, char** argv); // inspect placement IMAGE IMAGE... [--refine]
