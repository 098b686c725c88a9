import type { File, Task } from '@vitest/runner';
import type { Reporter } from 'vitest/reporters';

function count(tasks: Task[], totals: { passed: number; failed: number }): void {
  for (const task of tasks) {
    if (task.type === 'suite') {
      count(task.tasks, totals);
      if (task.result?.state === 'fail' && task.tasks.length === 0) {
        totals.failed++;
      }
    } else if (task.result?.state === 'pass') {
      totals.passed++;
    } else if (task.result?.state === 'fail') {
      totals.failed++;
    }
  }
}

// Ends the run with one plain line that make test adds to its total.
export default class SummaryReporter implements Reporter {
  onFinished(files: File[] = [], errors: unknown[] = []): void {
    const totals = { passed: 0, failed: 0 };
    for (const file of files) {
      count(file.tasks, totals);
      // A file that could not even be loaded has no tests but failed.
      if (file.result?.state === 'fail' && file.tasks.length === 0) {
        totals.failed++;
      }
    }
    if (errors.length > 0 && totals.failed === 0) {
      totals.failed = 1;
    }
    console.log(`vitest: ${totals.passed} passed, ${totals.failed} failed`);
  }
}
