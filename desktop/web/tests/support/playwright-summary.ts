import type { FullResult, Reporter, TestCase, TestResult } from '@playwright/test/reporter';

// Ends the run with one plain line that make test adds to its total. A test
// counts once, by the outcome of its last attempt; skipped tests count as
// neither.
export default class SummaryReporter implements Reporter {
  private readonly outcomes = new Map<string, TestResult['status']>();

  onTestEnd(test: TestCase, result: TestResult): void {
    this.outcomes.set(test.id, result.status);
  }

  onEnd(result: FullResult): void {
    let passed = 0;
    let failed = 0;
    for (const status of this.outcomes.values()) {
      if (status === 'passed') {
        passed++;
      } else if (status !== 'skipped') {
        failed++;
      }
    }
    // A run that broke outside any test counts as one failure more.
    if (result.status !== 'passed' && failed === 0) {
      failed = 1;
    }
    console.log(`playwright: ${passed} passed, ${failed} failed`);
  }

  printsToStdio(): boolean {
    return false;
  }
}
