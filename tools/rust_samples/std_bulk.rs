// Benchmark-corpus filler: instantiates many standard-library generics
// (collections, iterators, smart pointers, formatting, sorting) over many
// element types so that the executable carries thousands of monomorphised
// symbols, many of them long.
#![allow(dead_code, clippy::all)]

use std::cell::{Cell, RefCell};
use std::collections::{BTreeMap, BTreeSet, BinaryHeap, HashMap, HashSet, LinkedList, VecDeque};
use std::fmt::Debug;
use std::hash::Hash;
use std::hint::black_box;
use std::rc::Rc;
use std::sync::{Arc, Mutex, RwLock};

#[derive(Clone, Debug, Default, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub struct Record<K, V> {
    pub key: K,
    pub values: Vec<V>,
}

#[derive(Clone, Debug, Default, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub enum Shape<T> {
    #[default]
    Empty,
    One(T),
    Two(T, T),
    Many(Vec<T>),
}

#[inline(never)]
pub fn collections<T: Clone + Debug + Ord + Hash + Default + 'static>(v: T) -> usize {
    let mut vec = vec![v.clone(), T::default(), v.clone()];
    vec.sort();
    vec.dedup();
    vec.retain(|x| *x != T::default());
    vec.sort_by(|a, b| b.cmp(a));
    vec.sort_unstable();
    let _ = vec.binary_search(&v);
    let mut hm: HashMap<T, Vec<T>> = HashMap::new();
    hm.entry(v.clone()).or_default().push(v.clone());
    let hs: HashSet<T> = vec.iter().cloned().collect();
    let mut bt: BTreeMap<T, Option<Box<T>>> = BTreeMap::new();
    bt.insert(v.clone(), Some(Box::new(v.clone())));
    let bs: BTreeSet<&T> = vec.iter().collect();
    let mut dq: VecDeque<T> = VecDeque::new();
    dq.push_front(v.clone());
    dq.push_back(T::default());
    let heap: BinaryHeap<T> = dq.iter().cloned().collect();
    let ll: LinkedList<(T, usize)> = vec.iter().cloned().zip(0..).collect();
    black_box(hm.len() + hs.len() + bt.len() + bs.len() + dq.len() + heap.len() + ll.len())
}

#[inline(never)]
pub fn iterators<T: Clone + Debug + Ord + 'static>(v: T) -> String {
    let items: Vec<T> = std::iter::repeat(v).take(4).collect();
    let pairs: Vec<(usize, T)> = items.iter().cloned().enumerate().rev().collect();
    let chunks: Vec<Vec<T>> = items.chunks(2).map(|c| c.to_vec()).collect();
    let windows = items.windows(2).filter(|w| w[0] <= w[1]).count();
    let max = items.iter().max_by(|a, b| a.cmp(b)).cloned();
    let flat: Vec<T> = chunks.clone().into_iter().flatten().skip(1).step_by(2).collect();
    let peek = items.iter().peekable().take_while(|_| true).count();
    let chained: Vec<&T> = items.iter().chain(flat.iter()).filter_map(|x| Some(x)).collect();
    let folded = pairs.iter().fold(0usize, |acc, (i, _)| acc + i);
    black_box(format!("{:?}{:?}{:?}{}{:?}{}{}{}", pairs, chunks, max, windows, flat, peek, chained.len(), folded))
}

#[inline(never)]
pub fn pointers<T: Clone + Debug + Default + Send + Sync + 'static>(v: T) -> usize {
    let rc = Rc::new(RefCell::new(vec![v.clone()]));
    rc.borrow_mut().push(T::default());
    let weak = Rc::downgrade(&rc);
    let arc = Arc::new(Mutex::new(Some(v.clone())));
    let rw = Arc::new(RwLock::new(vec![v.clone()]));
    let cell = Cell::new(Some(Box::new(v.clone())));
    let taken = cell.take();
    let boxed: Box<dyn Fn() -> T> = Box::new(move || v.clone());
    let out = boxed();
    let s = format!("{:?}{:?}{:?}{:?}{:?}", rc, arc, rw.read().unwrap(), taken, out);
    black_box(s.len() + weak.strong_count())
}

#[inline(never)]
pub fn options_results<T: Clone + Debug + PartialEq>(v: T) -> usize {
    let o: Option<T> = Some(v.clone());
    let r: Result<T, String> = o.clone().ok_or_else(|| String::from("none"));
    let m = r.as_ref().map(|x| vec![x.clone()]).unwrap_or_default();
    let z = o.clone().zip(Some(v.clone())).filter(|(a, b)| a == b).map(|(a, _)| a);
    let chained: Result<Vec<T>, String> = vec![Ok(v.clone()), r.clone()].into_iter().collect();
    black_box(format!("{:?}{:?}{:?}{:?}", m, z, chained, o.and_then(|x| Some((x, 1u8)))).len())
}

macro_rules! exercise {
    ($($t:ty => $v:expr),* $(,)?) => {
        $(
            black_box(collections::<$t>($v));
            black_box(iterators::<$t>($v));
            black_box(pointers::<$t>($v));
            black_box(options_results::<$t>($v));
        )*
    };
}

pub fn main() {
    exercise! {
        u8 => 1,
        u16 => 2,
        u32 => 3,
        u64 => 4,
        u128 => 5,
        usize => 6,
        i8 => -1,
        i16 => -2,
        i32 => -3,
        i64 => -4,
        i128 => -5,
        isize => -6,
        char => 'c',
        bool => true,
        () => (),
        String => String::from("s"),
        &'static str => "str",
        (u8, String) => (1, String::from("t")),
        (i32, char, bool) => (1, 'x', false),
        Option<u64> => Some(7),
        Vec<u8> => vec![1, 2],
        Box<str> => "boxed".into(),
        [u16; 3] => [1, 2, 3],
        Option<Result<u8, String>> => Some(Ok(1)),
        Record<String, u32> => Record { key: String::from("k"), values: vec![1] },
        Record<u8, Vec<Option<i16>>> => Record { key: 1, values: vec![vec![None]] },
        Shape<i64> => Shape::Two(1, 2),
        Shape<(String, Vec<char>)> => Shape::One((String::new(), vec!['a'])),
        Vec<Shape<Record<u8, u8>>> => vec![Shape::Empty],
        BTreeMap<String, Vec<u32>> => BTreeMap::new(),
        Option<Box<(u8, Option<String>)>> => None,
    }
}
