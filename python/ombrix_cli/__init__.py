"""Command line and batch runs for ombrix: `ombrix info|convert|repair|simplify|smooth|distance|render|batch`.

The operations live in `ombrix_cli.operations`, pictures in `ombrix_cli.render` (matplotlib) and the
Dask batch runner in `ombrix_cli.batch` (`run_batch(paths, output_dir, operation, client)`).
"""
