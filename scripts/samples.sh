# Sourced by the scripts that use the sample photos.
#
# default_samples ROOT prints, as an absolute path, the folder of the sample
# sets beside the repository ROOT (ROOT/../shared/samples) or beside the
# folder that holds a work tree one level deeper (ROOT/../../shared/
# samples); nothing when neither exists.
default_samples() {
  local d
  for d in "$1/../shared/samples" "$1/../../shared/samples"; do
    if [ -d "$d" ]; then
      (cd "$d" && pwd)
      return 0
    fi
  done
}
